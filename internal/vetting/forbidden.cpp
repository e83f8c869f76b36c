// Folders that must never be watched or written into: the program's own
// folders (a watched config folder would send the sealed token together with
// the key that unseals it, then move both away), a root, or the person's home
// folder, whose every file would be moved into Enviados.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/fsutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/config/registry.hpp"
#include "internal/unicode/unicode.hpp"
#include "internal/vetting/vetting.hpp"

namespace tarnel::vetting {

namespace {

namespace fs = std::filesystem;

// True when outer is inner or one of its ancestors, names compared without
// regard to letter case as the registry does.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty name after a trailing separator
    if (i == inner.end() || !unicode::EqualFold(fsutil::ToUtf8(*i), fsutil::ToUtf8(*o))) return false;
  }
  return true;
}

fs::path canonical(std::string_view path) {
  return fsutil::FromUtf8(config::Canonical(path));
}

}  // namespace

std::vector<std::filesystem::path> OwnFolders(const config::File& file) {
  std::vector<fs::path> own;
  if (file.Path().empty()) return own;
  const fs::path dir = file.Path().parent_path();
  own.push_back(dir);
  for (const char* sub : {"spool", "updates"}) own.push_back(dir / sub);
  return own;
}

Error CheckFolder(std::string_view path, const std::vector<std::filesystem::path>& own) {
  fs::path p = canonical(path);
  if (p.empty()) return NewError("no folder given");
  if (p == p.root_path() || !p.has_relative_path()) {
    return Errorf("%s is the root of a drive: every file on it would be sent and moved away",
                  fsutil::ToUtf8(p));
  }
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const std::string home = sysenv::Getenv(var);
    if (home.empty()) continue;
    fs::path h = canonical(home);
    if (!h.empty() && within(p, h) && within(h, p)) {
      return Errorf(
          "%s is your home folder: every file in it would be sent and moved away; choose a folder inside it",
          fsutil::ToUtf8(p));
    }
  }
  std::vector<fs::path> folders;
  for (const fs::path& o : own) {
    if (fs::path c = canonical(fsutil::ToUtf8(o)); !c.empty()) folders.push_back(std::move(c));
  }
  for (const fs::path& c : folders) {
    if (within(p, c) && within(c, p))
      return Errorf("%s is one of this program's own folders", fsutil::ToUtf8(p));
    if (within(c, p)) {
      return Errorf("%s holds this program's own folder %s", fsutil::ToUtf8(p), fsutil::ToUtf8(c));
    }
  }
  // Inside an own folder that holds no other (the spool, the updates) every
  // file is the program's; the configuration folder's other subfolders are
  // the person's.
  for (const fs::path& c : folders) {
    bool holds_another = std::any_of(folders.begin(), folders.end(),
                                     [&](const fs::path& o) { return !within(c, o) && within(o, c); });
    if (!holds_another && within(p, c)) {
      return Errorf("%s is inside this program's own folder %s", fsutil::ToUtf8(p), fsutil::ToUtf8(c));
    }
  }
  return {};
}

}  // namespace tarnel::vetting
