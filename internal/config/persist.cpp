// Loading and saving config.json.
#include <algorithm>

#include "internal/base/fsutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/own_files.hpp"
#include "internal/config/save_lock.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::config {

namespace {

constexpr const char* kFileName = "config.json";
constexpr const char* kLockName = "config.json.lock";

Result<FileData> decode(const std::filesystem::path& path, std::string_view text) {
  Result<FileData> d = json::DecodeText<FileData>(text);
  if (!d) return Fail(Errorf("config: %s is not valid: %w", fsutil::ToUtf8(path), d.error()));
  return d;
}

bool hasAccount(const FileData& d, std::string_view id) {
  return d.Accounts && std::ranges::any_of(*d.Accounts, [&](const Account& a) { return a.ID == id; });
}

bool hasFolder(const FileData& d, const LocalFolder& f) {
  return std::ranges::any_of(d.Folders, [&](const LocalFolder& g) {
    if (g.Kind != f.Kind) return false;
    return SamePath(g.Path, f.Path) || (!f.UUID.empty() && g.UUID == f.UUID);
  });
}

}  // namespace

Result<std::shared_ptr<File>> Load(const std::filesystem::path& folder) {
  auto f = std::make_shared<File>();
  std::filesystem::path path = folder / kFileName;
  Result<std::string> text = fsutil::ReadFile(path, detail::kOwnFileRead);
  if (!text) {
    if (!Is(text.error(), fsutil::ErrNotExist)) return Fail(text.error());
    f->d_.Version = 2;
  } else {
    Result<FileData> d = decode(path, *text);
    if (!d) return Fail(d.error());
    f->d_ = *d;
    f->disk_ = std::move(*d);
  }
  if (f->d_.DeviceUUID.empty()) {
    Result<std::string> uuid = crypto::NewUUID();
    if (!uuid) return Fail(Errorf("config: no device uuid: %w", uuid.error()));
    f->d_.DeviceUUID = *uuid;
    f->uuid_drawn_ = true;
  }
  f->path_ = std::move(path);
  return f;
}

Result<std::shared_ptr<File>> LoadReplacingDamaged(const std::filesystem::path& folder, const Logger& log) {
  Result<std::shared_ptr<File>> f = Load(folder);
  if (f) return f;
  const std::filesystem::path path = folder / kFileName;
  Result<std::string> text = fsutil::ReadFile(path, detail::kOwnFileRead);
  if (!text || !detail::Damaged(*text)) return f;
  if (Error e = fsutil::SetDamagedAside(path, f.error(), log, "config.json")) return Fail(e);
  return Load(folder);
}

Error File::Save() {
  std::lock_guard<std::mutex> l(mu_);
  return saveLocked();
}

// Takes in what another process added to the file since this one last read or
// wrote it: accounts and folder registry entries that are new on disk. What
// this process removed stays removed, since it was already on disk before.
void File::mergeFromDisk(const FileData& disk) {
  static const FileData kNothing;
  const FileData& base = disk_ ? *disk_ : kNothing;

  if (disk.Accounts) {
    bool have_active = d_.Accounts && std::ranges::any_of(*d_.Accounts, &Account::Active);
    for (const Account& a : *disk.Accounts) {
      if (hasAccount(base, a.ID) || hasAccount(d_, a.ID)) continue;
      if (!d_.Accounts) d_.Accounts.emplace();
      Account added = a;
      // Exactly one account stays active: the one this process works for.
      if (have_active) added.Active = false;
      have_active = have_active || added.Active;
      d_.Accounts->push_back(std::move(added));
    }
  }
  for (const LocalFolder& f : disk.Folders) {
    if (hasFolder(base, f) || hasFolder(d_, f)) continue;
    d_.Folders.push_back(f);
  }
  if (uuid_drawn_ && !disk.DeviceUUID.empty()) d_.DeviceUUID = disk.DeviceUUID;
}

Error File::saveLocked() {
  if (path_.empty()) return NewError("config: no path (use Load)");
  std::filesystem::path folder = path_.parent_path();
  if (Error e = fsutil::MkdirAll(folder, 0700)) return e;

  Result<SaveLock> lock = SaveLock::Take(folder / kLockName);
  if (!lock) return lock.error();

  // A file that cannot be read or decoded now is replaced, as it would be
  // without the merge.
  if (Result<std::string> text = fsutil::ReadFile(path_, detail::kOwnFileRead)) {
    if (Result<FileData> on_disk = json::DecodeText<FileData>(*text)) mergeFromDisk(*on_disk);
  }

  if (Error e = fsutil::WriteFileAtomic(path_, EncodeFile(d_), {.mode = 0600})) return e;
  disk_ = d_;
  uuid_drawn_ = false;
  return {};
}

}  // namespace tarnel::config
