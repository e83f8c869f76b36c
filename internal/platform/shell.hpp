// Opening a file with the application the computer uses for its kind, as a
// double click would: the shell's file handler on Windows, xdg-open elsewhere.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.hpp"

namespace tarnel::platform {

// Starts the default application on path and does not wait for it. Only a
// failure to start is returned; what the application does later is its own.
Error ShellOpen(const std::string& path);

// Replaces what ShellOpen starts (tests record the paths instead of opening
// windows); an empty hook restores the real one. Set it before any other
// task calls ShellOpen.
using ShellOpenHook = std::function<Error(const std::string& path)>;
void SetShellOpenHook(ShellOpenHook hook);

}  // namespace tarnel::platform
