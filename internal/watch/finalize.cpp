#include "internal/watch/finalize.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "internal/base/fsutil.hpp"
#include "internal/base/task.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/watch/fileops.hpp"

namespace tarnel::watch {
namespace {

constexpr int kAttempts = 6;

bool missing(const std::string& path) {
  auto info = fsutil::Lstat(path);
  return !info && Is(info.error(), fsutil::ErrNotExist);
}

bool present(const std::string& path) {
  return fsutil::Lstat(path).has_value();
}

std::string dirOf(const std::string& path) {
  std::string_view base = fsutil::BaseName(path);
  std::string dir = path.substr(0, path.size() - base.size());
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

}  // namespace

FileSystem RealFileSystem() {
  FileSystem fs;
  fs.Remove = detail::removeFile;
  fs.Rename = detail::renameNoReplace;
  fs.Copy = detail::copyNew;
  fs.MakeDirs = [](const std::string& dir) { return fsutil::MkdirAll(fsutil::FromUtf8(dir), 0755); };
  fs.SetModTime = detail::setModTime;
  return fs;
}

std::string unusedName(const std::string& path) {
  if (!present(path)) return path;
  std::string_view base = fsutil::BaseName(path);
  size_t dot = base.rfind('.');
  size_t ext_at = path.size() - base.size() + (dot == std::string_view::npos ? base.size() : dot);
  const size_t stem_at = path.size() - base.size();
  // An "extension" that leaves no room for a name is part of the name.
  if (path.size() - ext_at > kMaxNameBytes / 2) ext_at = path.size();
  std::string dir = path.substr(0, stem_at);
  std::string stem = path.substr(stem_at, ext_at - stem_at);
  std::string ext = path.substr(ext_at);
  for (int n = 2; n <= 9999; ++n) {
    const std::string number = " (" + std::to_string(n) + ")";
    // A name at the file system's limit has no room for the number: its stem
    // gives way, cut where a character begins, and the extension stays.
    std::string_view kept = stem;
    const size_t room = kMaxNameBytes - number.size() - ext.size();
    if (kept.size() > room) {
      size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
      kept = kept.substr(0, cut);
    }
    std::string candidate = dir + std::string(kept) + number + ext;
    if (!present(candidate)) return candidate;
  }
  return path;
}

namespace {
// Between attempts on a file another program may hold: one step, then two,
// then three ...
Duration retryWait(const FileSystem& fs, int attempt) {
  return Backoff{.first = fs.RetryStep, .linear = true}.Delay(attempt);
}
}  // namespace

Error move(const Context& ctx, const std::string& from, const std::string& to, const FileSystem& fs) {
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = fs.Rename(from, to);
    if (!last) return {};
    if (Is(last, fsutil::ErrNotExist) && missing(from)) return last;
    if (!Sleep(ctx, retryWait(fs, attempt))) return last;
  }
  // A rename that keeps failing (another program holding the file, a target
  // on another volume): copy, then delete the original.
  if (Error e = fs.Copy(from, to)) return e;
  return fs.Remove(from);
}

namespace {

// Gives the sent original at path the time when. A file whose time cannot be
// set (another user's, say) is replaced by a copy of this program's own,
// which takes the time, or at worst is as new as the copy.
Error stampSent(const std::string& path, SysTime when, const FileSystem& fs) {
  Error first = fs.SetModTime(path, when);
  if (!first) return {};
  const std::string dir = dirOf(path);
  const std::string copy = fsutil::JoinPath(dir, "." + std::string(fsutil::BaseName(path)) + ".enviado");
  if (Error e = fs.Copy(path, copy)) return Errorf("%w (copy: %s)", first, e.Text());
  if (Error e = fs.Remove(path)) {
    if (Error left = fs.Remove(copy)) {
      return Errorf("%w (remove: %s; the copy %s is left: %s)", first, e.Text(), copy, left.Text());
    }
    return Errorf("%w (remove: %s)", first, e.Text());
  }
  if (Error e = fs.Rename(copy, path)) return Errorf("%w (rename: %s)", first, e.Text());
  // The copy was made after the sending, so its own time already keeps the
  // purge from taking it early.
  return {};
}

}  // namespace

Finalized Finalize(const Context& ctx, const std::string& path, bool rejected, SysTime when,
                   const Folder& folder, const FileSystem& fs) {
  if (missing(path)) return {};
  // A folder replaced since the file was sent (by a link, by another folder)
  // is not written into, and what lies there now is not the original.
  if (!folder.Identity.empty()) {
    Result<std::string> now = FolderIdentity(folder.Path);
    if (!now || *now != folder.Identity) return {path, NewError(std::string(kReplacedFolder))};
  }
  std::string name(fsutil::BaseName(path));
  std::string target_dir;
  if (rejected) {
    target_dir = fsutil::JoinPath(folder.Path, kRejectedFolder);
  } else if (folder.AfterSend == "delete") {
    Error last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      last = fs.Remove(path);
      if (!last || Is(last, fsutil::ErrNotExist)) return {};
      if (!Sleep(ctx, retryWait(fs, attempt))) break;
    }
    return {path, Errorf("no se pudo borrar el original: %w", last)};
  } else {
    target_dir =
        fsutil::JoinPath(fsutil::JoinPath(folder.Path, kSentFolder), timeutil::LocalYearMonthText(when));
  }
  if (Error e = fs.MakeDirs(target_dir)) return {path, Errorf("no se pudo crear %s: %w", target_dir, e)};
  std::string target = unusedName(fsutil::JoinPath(target_dir, name));
  if (Error e = move(ctx, path, target, fs)) {
    return {path, Errorf("no se pudo mover a %s: %w", dirOf(target), e)};
  }
  // The keep days of a sent original count from now, not from whatever time
  // the file brought with it when it was copied into the folder: with its own
  // older time the purge would take it early.
  if (Error e = stampSent(target, when, fs)) {
    return {target, Errorf("no se pudo fijar la fecha de envío de %s: %w", target, e)};
  }
  return {target, {}};
}

int64_t PurgeSent(SysTime now, const Folder& folder, const FileSystem& fs) {
  if (folder.KeepDays < 0) return 0;
  const SysTime limit = now - std::chrono::hours(24) * folder.KeepDays;
  const std::string sent = fsutil::JoinPath(folder.Path, kSentFolder);
  // "Enviados" itself a link would lead the purge out of the watched folder.
  auto root = fsutil::Lstat(sent);
  if (!root || root->kind != fsutil::EntryKind::Dir) return 0;

  int64_t count = 0;
  std::vector<std::string> todo{sent};
  std::vector<std::string> months;
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(fsutil::FromUtf8(dir), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string full = fsutil::JoinPath(dir, fsutil::ToUtf8(it->path().filename()));
      auto info = fsutil::Lstat(full);
      if (!info) continue;
      if (info->kind == fsutil::EntryKind::Dir) {
        if (dir == sent) months.push_back(full);
        todo.push_back(std::move(full));
      } else if (info->kind == fsutil::EntryKind::Regular && info->mtime <= limit) {
        if (!fs.Remove(full)) ++count;
      }
    }
  }
  for (const auto& m : months) {
    std::error_code ec;
    std::filesystem::remove(fsutil::FromUtf8(m), ec);  // only an empty folder goes
  }
  return count;
}

}  // namespace tarnel::watch
