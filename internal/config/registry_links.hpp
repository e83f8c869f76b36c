// The platform's step of Canonical: the path as the file system knows it.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnel::config::detail {

// The absolute path p with every link (and, on Windows, junction) resolved and
// each name in the form the file system stores; nothing when p cannot be
// resolved, for instance because it does not exist.
std::optional<std::filesystem::path> resolveLinks(const std::filesystem::path& p);

}  // namespace tarnel::config::detail
