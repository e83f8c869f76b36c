// Start with the person's desktop session. On Windows: the per-user Run value
// "MORVIK Tarnel Local" (a machine-wide one counts too, and is never touched)
// and the opt-out "AutostartOff" under the program's own key. Elsewhere: the
// XDG autostart entry in the user's autostart folder (one in a system
// autostart folder counts too), and the same opt-out value in the program's
// settings file. The window started with --autostart ends at once while the
// person has opted out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::autostart {

inline constexpr std::string_view kValueName = "MORVIK Tarnel Local";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kProgramKey = "Software\\MORVIK\\Tarnel Local";
inline constexpr std::string_view kOptOutName = "AutostartOff";
inline constexpr std::string_view kEntryName = "morvik-tarnel-local.desktop";

// Opts in and makes sure a start entry exists (an existing one is left as it is).
Error Enable();
// Opts out and deletes the per-user entry.
Error Disable();
// Whether start with the session is in force.
bool Enabled();
// Whether the person has opted out.
bool Suppressed();

// What the start entry runs for the executable at exe: the quoted path and
// " run --autostart".
std::string runCommand(std::string_view exe);

namespace detail {

// The platform's places, under the rules above (autostart_windows.cpp,
// autostart_linux.cpp).
Error clearOptOut();              // a missing value is no failure
Error setOptOut();                // writes 1
std::optional<int64_t> optOut();  // nullopt: no value that reads as an integer
bool userEntryExists();           // reads as a string / a regular file that reads
bool machineEntryExists();
Error writeUserEntry(const std::filesystem::path& exe);
Error deleteUserEntry();  // a missing entry is no failure

}  // namespace detail

}  // namespace tarnel::autostart
