// The per-user local application-data folder of the platform.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnel::config {

// LOCALAPPDATA; on POSIX systems, where that variable is normally unset, the
// XDG data folder stands in for it. nullopt when neither can be found.
std::optional<std::filesystem::path> localAppData();

}  // namespace tarnel::config
