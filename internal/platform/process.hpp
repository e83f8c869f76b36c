// Facts about the running process that differ between systems.
#pragma once

#include <cstdint>
#include <filesystem>

#include "internal/base/error.hpp"

namespace tarnel::platform {

int64_t CurrentPid();

// The path of the running executable.
Result<std::filesystem::path> ExecutablePath();

}  // namespace tarnel::platform
