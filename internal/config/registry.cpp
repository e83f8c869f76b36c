// This computer's folder registry: the canonical form of a folder's path, its
// case-blind comparison, and the registry operations of File. None of the
// operations saves; every path comparison resolves both paths again, so a
// folder that appears, disappears or becomes a link is judged as it is now.
#include "internal/config/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/own_files.hpp"
#include "internal/config/registry_links.hpp"
#include "internal/unicode/unicode.hpp"

namespace tarnel::config {

namespace {

using Lock = std::lock_guard<std::mutex>;

// One separator between names, no "." or "..", no trailing separator except
// the root's own.
std::filesystem::path clean(const std::filesystem::path& p) {
  std::filesystem::path n = p.lexically_normal();
  std::string rel = fsutil::ToUtf8(n.relative_path());
  // lexically_normal keeps the last separator of "/a/b/", so it is cut here from the part below
  // the root. For "/" that part is empty and the root is returned whole.
  while (!rel.empty() &&
         (rel.back() == '/' || rel.back() == static_cast<char>(std::filesystem::path::preferred_separator))) {
    rel.pop_back();
  }
  if (rel.empty()) return n.has_root_path() ? n.root_path() : n;
  return n.root_path() / fsutil::FromUtf8(rel);
}

// The registry entries of kind whose path is the same path as canonical (a
// path already in canonical form, not empty).
template <typename V>
auto findByPath(V& folders, std::string_view kind, const std::string& canonical) -> decltype(&folders[0]) {
  // The result points into folders, so it is good only until the vector changes and while the
  // caller holds the lock.
  for (auto& f : folders) {
    if (f.Kind != kind) continue;
    std::string other = Canonical(f.Path);
    if (!other.empty() && unicode::EqualFold(other, canonical)) return &f;
  }
  return nullptr;
}

// The decltype makes the pointer const for a const vector, which lets the const lookups of File
// share this. Entries may lack a uuid, so an empty one must not match the first of those.
template <typename V>
auto findByUUID(V& folders, std::string_view kind, std::string_view uuid) -> decltype(&folders[0]) {
  if (uuid.empty()) return nullptr;
  for (auto& f : folders) {
    if (f.Kind == kind && f.UUID == uuid) return &f;
  }
  return nullptr;
}

// AllowFolder with the lock held.
void allowIn(std::vector<LocalFolder>& folders, LocalFolder f) {
  std::string canonical = Canonical(f.Path);
  if (canonical.empty()) return;
  f.Path = canonical;
  // A known folder is replaced as a whole, except that a missing uuid or identity is filled from
  // the stored entry. AllowDelete and KeepDays come from f alone: stored keep days of 10 are gone
  // when f brings none.
  if (LocalFolder* stored = findByPath(folders, f.Kind, canonical)) {
    if (f.UUID.empty()) f.UUID = stored->UUID;
    if (f.Identity.empty()) f.Identity = stored->Identity;
    *stored = std::move(f);
    return;
  }
  folders.push_back(std::move(f));
}

}  // namespace

std::string Canonical(std::string_view path) {
  std::string_view trimmed = strutil::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::filesystem::path p = fsutil::FromUtf8(trimmed);

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  // Dots are folded by text before links are followed, so "link/../x" means x beside the link, not
  // beside its target.
  if (!ec) p = abs.lexically_normal();

  // A path that does not resolve keeps its lexical form as a whole, links in its existing parents
  // included: "/missing//x/../y/" becomes "/missing/y". The same folder can therefore get another
  // canonical form once it exists.
  if (std::optional<std::filesystem::path> resolved = detail::resolveLinks(p)) p = std::move(*resolved);
  return fsutil::ToUtf8(clean(p));
}

bool SamePath(std::string_view a, std::string_view b) {
  std::string ca = Canonical(a);
  if (ca.empty()) return false;
  std::string cb = Canonical(b);
  if (cb.empty()) return false;
  return unicode::EqualFold(ca, cb);
}

void File::AllowFolder(LocalFolder f) {
  Lock l(mu_);
  allowIn(d_.Folders, std::move(f));
}

void File::ForgetFolder(std::string_view kind, std::string_view uuid) {
  // Without this an empty uuid would erase the entries of this kind that have none yet.
  if (uuid.empty()) return;
  Lock l(mu_);
  std::erase_if(d_.Folders, [&](const LocalFolder& f) { return f.Kind == kind && f.UUID == uuid; });
}

void File::ForgetFolderPath(std::string_view kind, std::string_view path) {
  std::string canonical = Canonical(path);
  if (canonical.empty()) return;
  Lock l(mu_);
  // Erases all matches, where findByPath would stop at the first.
  std::erase_if(d_.Folders, [&](const LocalFolder& f) {
    if (f.Kind != kind) return false;
    std::string other = Canonical(f.Path);
    return !other.empty() && unicode::EqualFold(other, canonical);
  });
}

std::optional<LocalFolder> File::AllowedFolder(std::string_view kind, std::string_view path) const {
  std::string canonical = Canonical(path);
  if (canonical.empty()) return std::nullopt;
  Lock l(mu_);
  // Returns a copy, so the caller's value stays valid after the lock is released.
  if (const LocalFolder* f = findByPath(d_.Folders, kind, canonical)) return *f;
  return std::nullopt;
}

std::optional<LocalFolder> File::FolderByUUID(std::string_view kind, std::string_view uuid) const {
  Lock l(mu_);
  if (const LocalFolder* f = findByUUID(d_.Folders, kind, uuid)) return *f;
  return std::nullopt;
}

// Adds the folders on disk that are not held here and returns whether there were any. Entries
// already held keep their own flags, and entries absent from disk are not removed. Only "folders"
// is decoded, so a wrong type in another field does not stop it.
bool File::TakeFoldersFromDisk() {
  Lock l(mu_);
  if (path_.empty()) return false;
  Result<std::string> text = fsutil::ReadFile(path_, detail::kOwnFileRead);
  if (!text) return false;
  Result<json::Value> v = json::Parse(*text);
  if (!v) return false;
  std::vector<LocalFolder> on_disk;
  if (Error e = json::Get(*v, "folders", on_disk)) return false;

  bool taken = false;
  for (const LocalFolder& f : on_disk) {
    std::string canonical = Canonical(f.Path);
    if (canonical.empty()) continue;
    if (!findByPath(d_.Folders, f.Kind, canonical)) {
      allowIn(d_.Folders, f);
      taken = true;
    }
    // What this process has now seen on disk is no longer another process's
    // addition: forgetting it later must not bring it back at the next save.
    if (!disk_) disk_.emplace();
    // Entries that d_ held already are recorded as well. mergeFromDisk skips what disk_ contains,
    // so a later ForgetFolder survives the next save.
    if (!findByPath(disk_->Folders, f.Kind, canonical)) disk_->Folders.push_back(f);
  }
  return taken;
}

std::vector<LocalFolder> File::AdoptFolders(std::string_view account_id,
                                            const std::vector<LocalFolder>& folders) {
  Lock l(mu_);
  if (!d_.Accounts) return {};
  auto account = std::ranges::find_if(*d_.Accounts, [&](const Account& a) { return a.ID == account_id; });
  if (account == d_.Accounts->end() || account->FoldersAdopted) return {};

  std::vector<LocalFolder> added;
  for (const LocalFolder& f : folders) {
    std::string canonical = Canonical(f.Path);
    if (canonical.empty()) continue;
    std::error_code ec;
    // A missing folder or a plain file is skipped; with ec, a failed check gives false instead of
    // throwing.
    if (!std::filesystem::is_directory(fsutil::FromUtf8(f.Path), ec)) continue;
    // A folder already held stays as it is, including its permission to delete.
    if (findByPath(d_.Folders, f.Kind, canonical)) continue;
    LocalFolder entry = f;
    entry.AllowDelete = false;
    // allowIn gets a copy because the entry is also returned. The registry stores the canonical
    // path, while the returned entry keeps the path as it was given.
    allowIn(d_.Folders, entry);
    added.push_back(std::move(entry));
  }
  // The mark is set even when nothing qualified, so a folder missing now is not adopted by a later
  // call. It reaches the file only when the caller saves.
  account->FoldersAdopted = true;
  return added;
}

bool File::AdoptsFolders(std::string_view account_id) const {
  Lock l(mu_);
  return d_.Accounts && std::ranges::any_of(*d_.Accounts, [&](const Account& a) {
           // An unknown account gives false, just like one already adopted.
           return a.ID == account_id && !a.FoldersAdopted;
         });
}

bool File::AnyAdoptsFolders() const {
  Lock l(mu_);
  return d_.Accounts && std::ranges::any_of(*d_.Accounts, [](const Account& a) { return !a.FoldersAdopted; });
}

}  // namespace tarnel::config
