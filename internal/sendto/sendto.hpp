// The "Send to" entry: on Windows the shortcut "Enviar a MORVIK Tarnel.lnk"
// in the person's SendTo folder, made through PowerShell's WScript.Shell; on
// other platforms a desktop entry in the person's applications folder that
// opens the chosen files with `send-to`. The agent decides when to call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::sendto {

inline constexpr std::string_view kDescription = "Enviar a MORVIK Tarnel";
inline constexpr std::string_view kShortcutName = "Enviar a MORVIK Tarnel.lnk";
inline constexpr std::string_view kDesktopEntryName = "morviktarnel-send-to.desktop";
inline constexpr auto kScriptDeadline = std::chrono::seconds(30);

// Creates or replaces the entry.
Error Install();
// Deletes the entry; one that is not there counts as removed.
Error Remove();

// Where the entry lives.
Result<std::filesystem::path> EntryPath();

// The PowerShell script that makes the shortcut at lnk for the executable exe,
// every value quoted completely.
std::string shortcutScript(std::string_view lnk, std::string_view exe, std::string_view description);

// Makes the shortcut at lnk by running shortcutScript through PowerShell;
// fails with "sendto: " and PowerShell's own output.
Error makeShortcut(const Context& ctx, const std::filesystem::path& lnk, const std::filesystem::path& exe);

// The desktop entry for the executable at exe.
Result<std::string> desktopEntry(std::string_view exe);

}  // namespace tarnel::sendto
