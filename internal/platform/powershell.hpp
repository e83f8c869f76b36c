// Windows PowerShell: the scripts the agent runs are built by pure functions
// that quote every outside value completely, and run by the one runner here
// (Run), which starts a program (powershell.exe on Windows). Other platforms have no
// PowerShell: there the runner fails with ErrNoPowerShell unless a stand-in
// program has been named (tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/proc.hpp"

namespace tarnel::platform::powershell {

inline const Error ErrNoPowerShell = NewError("powershell: this platform has no PowerShell");

// The value for the inside of a single-quoted PowerShell string: every
// character PowerShell takes as a single quote (the apostrophe and U+2018,
// U+2019, U+201A, U+201B) is doubled, so that the value cannot end its string.
std::string QuoteSingle(std::string_view value);

// The value as a complete single-quoted literal: 'it''s'.
std::string Literal(std::string_view value);

// One argument of a Windows command line, as the C runtime and PowerShell
// split it again: in double quotes, with the backslashes before a quote (or
// the end) doubled and the quote itself escaped.
std::string CommandLineArg(std::string_view arg);

// The text for Start-Process -FilePath that names this program file alone.
// The cmdlet finds its program as a command is found, reading the path as a
// wildcard pattern ("C:\José [IT]\a.exe" would start "C:\José I\a.exe"),
// and has no -LiteralPath: in a path with a wildcard character each of
// them becomes a one-character set ("[" is "[[]") and a backtick, which a
// pattern takes as its escape, any one character ("?"); a pattern that
// matches more than one file finds none, so a look-alike beside the program
// is never started in its place. A path without wildcards is as given.
std::string ProgramPath(std::string_view path);

// The arguments of a run: -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -Command <script>.
std::vector<std::string> Args(std::string_view script);

// The program the runner starts; empty: the platform's own (powershell.exe on
// Windows, none elsewhere).
void SetProgram(std::string path);
std::string Program();

// Put in front of every script, so that the child writes UTF-8 without a
// byte-order mark.
inline constexpr std::string_view kUtf8Prefix =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

struct Output {
  std::string Out;  // standard output: the script's answer
  std::string Err;  // standard error: warnings and errors, for error texts only
  // No start (ErrNoPowerShell where there is no program), a non-zero exit,
  // or killed at the end of the context.
  Error Failure;
  // Both streams trimmed and joined by a line break: what error texts quote.
  std::string Text() const;
};

// Runs the script, behind kUtf8Prefix, in Program() with its window hidden;
// it is killed with what it started when ctx ends (a caller that wants a
// deadline gives a context that has one).
Output Run(const Context& ctx, std::string_view script);

}  // namespace tarnel::platform::powershell
