// The platform's side of installing a release from the window: Windows
// Installer with its progress window and a hidden watcher that starts the
// program again once the installer has replaced it. Other platforms have no
// installer of this kind and run nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::update {

inline const Error ErrInstallUnsupported =
    NewError("installing a release is not supported on this platform: nothing was run");

// Starts the installer for the executable at exe and the watcher that
// relaunches it; neither is waited for.
Error osInstall(const std::filesystem::path& installer, const std::filesystem::path& exe);

// The arguments of the window's msiexec run.
std::vector<std::string> msiexecArgs(std::string_view installer);

// A PowerShell single-quoted string: every character PowerShell reads as a
// single quote (the apostrophe and the typographic single quotation marks)
// doubled.
std::string psQuote(std::string_view s);

// The watcher: notes the executable's last-write time, waits for the
// installer process to end, then for at most 600 seconds checks every 2
// seconds whether the executable was replaced, waits 3 more seconds and
// starts it when it exists.
std::string windowsWatcherScript(std::string_view exe, uint32_t installer_pid);

// A Windows command line whose arguments the C runtime reads back as given.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace tarnel::update
