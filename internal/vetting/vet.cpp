// Cutting a published configuration down to this computer's folder registry.
#include <optional>
#include <string>

#include "internal/vetting/vetting.hpp"

namespace tarnel::vetting {

namespace {

// The Error converts to true on failure, so the warning is logged for a failed save alone; callers
// get no result to act on.
void save(config::File& file, const Logger& log) {
  if (Error e = file.Save()) log.Warn("the folder registry could not be saved", {{"error", e}});
}

// Registry lookups of one vetting: the first miss takes what config.json on
// disk holds and memory lacks, and looks again; later misses do not read the
// file again.
class Lookup {
 public:
  // Holds a reference, so the File must outlive the Lookup.
  explicit Lookup(config::File& file) : file_(file) {}

  std::optional<config::LocalFolder> operator()(std::string_view kind, std::string_view path) {
    std::optional<config::LocalFolder> entry = file_.AllowedFolder(kind, path);
    // One flag serves both kinds: a watched folder that misses also uses up the re-read for the
    // outputs looked up later.
    if (entry || reread_) return entry;
    // Set before the read, so that a read that brings nothing is not tried again at the next miss.
    reread_ = true;
    if (file_.TakeFoldersFromDisk()) entry = file_.AllowedFolder(kind, path);
    return entry;
  }

 private:
  config::File& file_;
  bool reread_ = false;
};

}  // namespace

// The order matters: adoption fills the registry before the first lookup, both lists are then cut
// against it, and the uuids are copied last, from the folders that stayed. A refusal drops the
// folder, except for a deletion that is not allowed, which alters the folder and keeps it.
std::vector<notice::Notice> vetConfig(config::File& file, api::Config* cfg, std::string_view account_id,
                                      const Logger& log) {
  std::vector<notice::Notice> notices;
  if (!cfg) return notices;
  adoptFolders(file, *cfg, account_id, log);
  Lookup lookup(file);
  const std::vector<std::filesystem::path> own = OwnFolders(file);

  std::vector<api::Folder> watched;
  for (api::Folder& f : cfg->WatchedFolders) {
    std::optional<config::LocalFolder> entry = lookup(KindWatch, f.Path);
    if (!entry) {
      // With no entry to go by, this notice shows the published path; the forbidden case below
      // shows the registry's.
      notices.push_back(notice::New(notice::FolderNotRegistered, {"name", f.Name, "path", f.Path}));
      log.Warn("config refused: this computer never registered that watched folder",
               {{"folder", f.Name}, {"path", f.Path}});
      continue;
    }
    // Checked although it is registered, and on the registry's path, since that is the one put
    // into use below.
    if (Error e = CheckFolder(entry->Path, own)) {
      notices.push_back(notice::New(notice::FolderForbidden, {"name", f.Name, "path", entry->Path}));
      log.Warn("config refused: that watched folder may not be watched", {{"folder", f.Name}, {"error", e}});
      continue;
    }
    if (f.AfterSend == "delete" && !entry->AllowDelete) {
      notices.push_back(notice::New(notice::FolderDeleteNotAllowed, {"name", f.Name}));
      log.Warn("config refused: deleting the originals was not allowed on this computer",
               {{"folder", f.Name}});
      f.AfterSend = "move";
    }
    // The published number is overwritten: 90 published against 12 registered gives 12.
    f.KeepDays = entry->Keep();
    f.Path = entry->Path;
    // f is moved from here, so the notices and log lines that read its name have to come first.
    watched.push_back(std::move(f));
  }

  std::vector<api::OutputFolder> outputs;
  for (api::OutputFolder& f : cfg->Outputs) {
    std::optional<config::LocalFolder> entry = lookup(KindOutput, f.Path);
    if (!entry) {
      notices.push_back(notice::New(notice::OutputNotRegistered, {"name", f.Name, "path", f.Path}));
      log.Warn("config refused: this computer never registered that output folder",
               {{"folder", f.Name}, {"path", f.Path}});
      continue;
    }
    if (Error e = CheckFolder(entry->Path, own)) {
      notices.push_back(notice::New(notice::FolderForbidden, {"name", f.Name, "path", entry->Path}));
      log.Warn("config refused: that output folder may not be written into",
               {{"folder", f.Name}, {"error", e}});
      continue;
    }
    f.Path = entry->Path;
    outputs.push_back(std::move(f));
  }

  cfg->WatchedFolders = std::move(watched);
  cfg->Outputs = std::move(outputs);
  // Runs on the cut lists, whose paths are now the registry's, so the uuid of a refused folder is
  // not copied.
  syncFolderUUIDs(file, *cfg, log);
  return notices;
}

void adoptFolders(config::File& file, const api::Config& cfg, std::string_view account_id,
                  const Logger& log) {
  if (!file.AdoptsFolders(account_id)) return;
  std::vector<config::LocalFolder> candidates;
  for (const api::Folder& f : cfg.WatchedFolders) {
    // The right to delete is not taken from the published folder, even when its AfterSend is
    // "delete"; its keep days are.
    candidates.push_back({.Kind = std::string(KindWatch),
                          .UUID = f.UUID,
                          .Path = f.Path,
                          .AllowDelete = false,
                          .KeepDays = f.KeepDays});
  }
  for (const api::OutputFolder& f : cfg.Outputs) {
    candidates.push_back({.Kind = std::string(KindOutput), .UUID = f.UUID, .Path = f.Path});
  }
  for (const config::LocalFolder& added : file.AdoptFolders(account_id, candidates)) {
    log.Info("folder adopted into this computer's registry", {{"kind", added.Kind}, {"path", added.Path}});
  }
  // Saved even when no folder was added, so that the adoption itself is on record and does not run
  // again after a restart.
  save(file, log);
}

void syncFolderUUIDs(config::File& file, const api::Config& cfg, const Logger& log) {
  bool changed = false;
  auto sync = [&](std::string_view kind, const std::string& uuid, const std::string& path) {
    if (uuid.empty()) return;
    std::optional<config::LocalFolder> entry = file.AllowedFolder(kind, path);
    // An equal uuid is skipped, so vetting an unchanged configuration again does not write
    // config.json here.
    if (!entry || entry->UUID == uuid) return;
    // entry is a local copy, so the change counts only once AllowFolder writes it back, with the
    // other fields as they were.
    entry->UUID = uuid;
    file.AllowFolder(*entry);
    changed = true;
  };
  for (const api::Folder& f : cfg.WatchedFolders) sync(KindWatch, f.UUID, f.Path);
  for (const api::OutputFolder& f : cfg.Outputs) sync(KindOutput, f.UUID, f.Path);
  if (changed) save(file, log);
}

void allowFolder(config::File& file, config::LocalFolder f, const Logger& log) {
  file.AllowFolder(std::move(f));
  save(file, log);
}

void forgetFolder(config::File& file, std::string_view kind, std::string_view uuid, const Logger& log) {
  file.ForgetFolder(kind, uuid);
  save(file, log);
}

}  // namespace tarnel::vetting
