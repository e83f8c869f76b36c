// The print module's one way into Windows PowerShell: every script is built by
// a pure function that places each outside value as a complete single-quoted
// literal, run by ps, and its answer read from standard output alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::print {

// Put in front of every script, so that the child writes UTF-8 without a
// byte-order mark.
inline constexpr std::string_view kUtf8Prefix =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

struct PsResult {
  std::string Out;  // standard output: the script's answer
  std::string Err;  // standard error: warnings and errors, for error texts only
  Error Failure;    // no start, a non-zero exit, or killed at the end of the context
  // Both streams trimmed and joined by a line break: what error texts quote.
  std::string Text() const;
};

// Runs the script (prefixed) in the program of platform::powershell (powershell.exe
// on Windows; on other platforms only a program that was named, else the
// failure is platform::powershell::ErrNoPowerShell), with its window hidden,
// killed with what it started when ctx ends.
PsResult ps(const Context& ctx, std::string_view script);

// The value as a complete PowerShell single-quoted literal: 'it''s'.
std::string psLiteral(std::string_view value);

// A script's JSON answer as rows: an empty (trimmed) output is no rows, one
// that begins with "{" one row, anything else an array of rows. A JSON error,
// or an array of something other than objects, is an error.
Result<std::vector<json::Value>> psRows(std::string_view out);

}  // namespace tarnel::print
