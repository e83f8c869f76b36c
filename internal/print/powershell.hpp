// The print module's scripts: each built by a pure function that places every
// outside value as a complete single-quoted literal, run by the one runner of
// platform::powershell, and its answer read from standard output alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/platform/powershell.hpp"

namespace tarnel::print {

using platform::powershell::kUtf8Prefix;
using PsResult = platform::powershell::Output;

// platform::powershell::Run, under the name the print scripts use.
inline PsResult ps(const Context& ctx, std::string_view script) {
  return platform::powershell::Run(ctx, script);
}

using platform::powershell::Literal;

// A script's JSON answer as rows: an empty (trimmed) output is no rows, one
// that begins with "{" one row, anything else an array of rows. A JSON error,
// or an array of something other than objects, is an error.
Result<std::vector<json::Value>> psRows(std::string_view out);

}  // namespace tarnel::print
