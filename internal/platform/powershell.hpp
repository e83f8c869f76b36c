// Windows PowerShell: the scripts the agent runs are built by pure functions
// that quote every outside value completely, and run by one runner that
// starts a program (powershell.exe on Windows). Other platforms have no
// PowerShell: there the runner fails with ErrNoPowerShell unless a stand-in
// program has been named (tests).
#pragma once

#include <chrono>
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

// Runs the script with its window hidden, standard output and standard error
// collected together, ended at the deadline. A run that did not succeed (no
// start, a non-zero exit, the deadline) is an error, and the output collected
// so far is in *output when it is given.
Error Run(const Context& ctx, std::string_view script, std::chrono::milliseconds deadline,
          std::string* output = nullptr);

}  // namespace tarnel::platform::powershell
