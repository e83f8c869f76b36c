// The platform's side of the link log: one whole line appended in a single
// write, so that lines of processes writing at once never interleave.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::deeplink {

// Opens path for appending (created readable by all when missing), writes
// line at its end in one write, and closes it.
Error appendLine(const std::filesystem::path& path, std::string_view line);

}  // namespace tarnel::deeplink
