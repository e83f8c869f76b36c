/*
 * Implements the file helpers on POSIX calls, turning each failed call's errno into a PathError
 * that names the step and the path. An atomic write goes through a sibling .tmp file: remove the
 * stale one, create it exclusively, set its mode, write, flush, close, rename, then flush the
 * folder. That order is what keeps the target whole, so a step cannot be moved without weakening
 * it. Reads check the opened descriptor, not the path, so the answer is about the very file being
 * read. No state is kept between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/fd.hpp"
#include "internal/base/fsutil.hpp"

namespace tarnel::fsutil {

namespace {

// write may take fewer bytes than offered, so the view shrinks by what was taken: of 10 bytes with
// 4 written, the next round offers the last 6. Empty data makes no call at all.
Error writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was taken; data is unchanged, so the same call is repeated.
      if (errno == EINTR) continue;
      return MakePathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Some file systems cannot flush a folder; the rename itself has happened.
bool ignorableDirSyncError(int e) {
  return e == EINVAL || e == ENOTSUP || e == EROFS || e == EBADF;
}

}  // namespace

// lstat looks at the link itself, so a link whose target is missing is refused too. ENOTDIR means
// that a parent is a file, hence nothing can exist at path.
Error RefuseSymlink(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return MakePathError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return MakePathError("open", path, ErrSymlink);
  return {};
}

Result<Fd> CreateNew(const std::filesystem::path& path, uint32_t mode) {
  // O_CREAT with O_EXCL fails with EEXIST on whatever holds the name, even a dangling link, so a
  // file is never opened through a link here.
  Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!f) return Fail(MakePathError("open", path, errno));
  return f;
}

Result<Fd> CreateNewAt(int dir, const std::string& name, uint32_t mode, const std::filesystem::path& shown) {
  Fd f(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode)));
  if (!f)
    return Fail(shown.empty() ? MakePathError("open", name, errno) : MakePathError("open", shown, errno));
  return f;
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& opt) {
  if (opt.refuse_symlink) {
    if (Error e = RefuseSymlink(path)) return e;
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // A .tmp left by a crash (or planted as a link) is removed, so that the new
  // one is ours, made with the mode asked for.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return MakePathError("remove", tmp, errno);
  Result<Fd> made = CreateNew(tmp, opt.mode);
  if (!made) return made.error();
  Fd f = std::move(*made);
  // The argument is built before the call, so its errno is already recorded when Close and unlink
  // run and perhaps change errno.
  auto failed = [&](Error e) {
    f.Close();
    ::unlink(tmp.c_str());
    return e;
  };
  // The umask narrows the mode given to open: 0644 under umask 077 creates 0600. fchmod is not
  // subject to it and sets exactly the mode asked for.
  if (::fchmod(f.get(), opt.mode) != 0) return failed(MakePathError("chmod", tmp, errno));
  if (Error e = writeAll(f.get(), data, tmp)) return failed(e);
  // Must come before the rename; otherwise a crash could leave the final name on a file whose
  // bytes never reached the disk.
  if (opt.sync && ::fsync(f.get()) != 0) return failed(MakePathError("sync", tmp, errno));
  if (f.Close() != 0) return failed(MakePathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(MakePathError("rename", path, errno));
  // The new content is in place from here on and the .tmp name is gone, so errors return directly
  // instead of through failed.
  if (opt.sync) {
    std::filesystem::path dir = path.parent_path();
    // A bare name such as "config.json" has an empty parent_path and lives in the current folder.
    if (dir.empty()) dir = ".";
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return MakePathError("open", dir, errno);
    if (::fsync(d.get()) != 0 && !ignorableDirSyncError(errno)) return MakePathError("sync", dir, errno);
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path, const ReadOptions& opt) {
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NOFOLLOW concerns the last element only; links among the parent folders are still followed.
  if (opt.refuse_symlink) flags |= O_NOFOLLOW;
  if (opt.regular_only) flags |= O_NONBLOCK;
  Fd f(::open(path.c_str(), flags));
  if (!f) {
    if (errno == ELOOP && opt.refuse_symlink) return Fail(MakePathError("open", path, ErrSymlink));
    return Fail(MakePathError("open", path, errno));
  }
  struct stat st {};
  // Asking the descriptor rather than the path means a swap of the name after the open cannot
  // change what is checked.
  if (::fstat(f.get(), &st) != 0) return Fail(MakePathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(MakePathError("read", path, EISDIR));
  if (opt.regular_only && !S_ISREG(st.st_mode)) return Fail(MakePathError("read", path, ErrNotRegular));
  if (opt.max_bytes && static_cast<uint64_t>(st.st_size) > opt.max_bytes) {
    return Fail(MakePathError("read", path, ErrTooLarge));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakePathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size from fstat is not enough: the file may grow while it is read, and some, like those
    // in /proc, report 0. The excess held is at most one buffer.
    if (opt.max_bytes && out.size() > opt.max_bytes) return Fail(MakePathError("read", path, ErrTooLarge));
  }
  return out;
}

Error MkdirAll(const std::filesystem::path& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return MakePathError("mkdir", path, ENOTDIR);
  }
  // Recursion climbs until a folder exists, then creates on the way back. For "a/b" it handles "a"
  // first; the parent of "a" is empty, and the parent of "/" is "/" itself, which ends the climb.
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    // "a/b/" names the same folder as "a/b"; its parent_path is "a/b".
    if (path.filename().empty()) return MkdirAll(parent, mode);
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else: fine if it is a folder.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return MakePathError("mkdir", path, e);
  }
  return {};
}

Error MkdirOwnerOnly(const std::filesystem::path& path) {
  if (Error e = RefuseSymlink(path)) return e;
  if (Error e = MkdirAll(path, 0700)) return e;
  // Needed for a folder that was already there, since MkdirAll leaves its mode alone. Existing
  // parents are not tightened.
  if (::chmod(path.c_str(), 0700) != 0) return MakePathError("chmod", path, errno);
  return {};
}

Result<uint32_t> Mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(MakePathError("lstat", path, errno));
  return static_cast<uint32_t>(st.st_mode & 07777);
}

Error Chmod(const std::filesystem::path& path, uint32_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return MakePathError("chmod", path, errno);
  return {};
}

Error RemoveIfExists(const std::filesystem::path& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return MakePathError("remove", path, errno);
  return {};
}

Result<EntryInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(MakePathError("lstat", FromUtf8(path), errno));
  EntryInfo info;
  // Devices, FIFOs and sockets match no branch and keep the default kind, Other.
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Dir;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Link;
  }
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/x/y//" has been cut to "/x/y", whose last slash is at 2, giving "y". For "/" alone the
  // result is empty.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tarnel::fsutil
