// Vetting of the configuration the Tarnel publishes: the Tarnel is not trusted
// to choose local paths by itself, so a newly pulled configuration is cut
// down to what this computer's folder registry allows before it is held and
// applied, with a notice for each refusal. Also the registry writers that
// save config.json at once, for the agent's folder operations.
//
// Every function here takes the configuration file's lock for each registry
// access and no lock of the caller's; a failed save of config.json is logged
// ("the folder registry could not be saved") and never returned, since the
// registry in memory keeps the change for the next successful save.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/notice/notice.hpp"

namespace tarnel::vetting {

// The kinds of registry entry.
inline constexpr std::string_view KindWatch = "watch";
inline constexpr std::string_view KindOutput = "output";

// The folders this program keeps its own files in: the configuration folder
// (settings, keys, database) and its spool and updates folders.
std::vector<std::filesystem::path> OwnFolders(const config::File& file);

// Refuses, with a reason fit to show, a folder that must never be watched or
// written into: a root, the person's home folder itself, one of own, a folder
// that holds one of own, and a folder inside one of own that holds no other
// of own (inside the spool, not merely inside the configuration folder).
Error CheckFolder(std::string_view path, const std::vector<std::filesystem::path>& own);

// Cuts cfg's watched and output folders down to those registered here, in
// place, and returns the notices of the refusals (watched folders' first).
// A registered watched folder takes the registry's path and keep days, and
// "delete" after sending becomes "move" unless the registry allows deleting;
// a registered output folder takes the registry's path. First adopts the
// account's folders when it has not yet done so; last copies the Tarnel's
// uuids into the registry. The first lookup that misses re-reads the
// registry from config.json once, so that folders another process registered
// are found. A registered folder that CheckFolder refuses is cut too. A null
// cfg gives no notices.
std::vector<notice::Notice> vetConfig(config::File& file, api::Config* cfg, std::string_view account_id,
                                      const Logger& log);

// The one-time adoption of the account's published folders (as cfg holds them
// before vetting) into the registry, then a save.
void adoptFolders(config::File& file, const api::Config& cfg, std::string_view account_id, const Logger& log);

// Gives each registry entry that a folder of cfg matches the folder's uuid,
// when that is not empty and differs; saves when anything changed.
void syncFolderUUIDs(config::File& file, const api::Config& cfg, const Logger& log);

// Adds or updates the registry entry (matched by kind and path; an empty uuid
// keeps the stored one), then saves.
void allowFolder(config::File& file, config::LocalFolder f, const Logger& log);

// Removes the registry entries of that kind with that uuid (none for an
// empty uuid), then saves.
void forgetFolder(config::File& file, std::string_view kind, std::string_view uuid, const Logger& log);

}  // namespace tarnel::vetting
