#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include "internal/base/fd.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/watch/fileops.hpp"

namespace tarnel::watch::detail {
namespace {

class LeasedFile : public SharedFile {
 public:
  LeasedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return Fail(fsutil::MakePathError("read", fsutil::FromUtf8(path_), errno));
    }
  }

 private:
  Fd fd_;
  std::string path_;
};

// A read lease is refused while anyone holds the file open for writing, which
// is how this system tells that a scanner is still writing. The lease is
// given back at once, but a writer that opens the file in between makes the
// kernel signal this process with SIGIO, whose default would end it.
void ignoreLeaseBreaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    if (sigaction(SIGIO, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGIO, &ign, nullptr);
    }
  });
}

}  // namespace

namespace {

// Non-blocking, so that a pipe put in the file's place cannot hang the open.
constexpr int kFileOpen = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr int kDirOpen = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;

Result<std::unique_ptr<SharedFile>> leased(int fd, const std::string& path);

}  // namespace

Result<std::unique_ptr<SharedFile>> openShared(const std::string& path) {
  ignoreLeaseBreaks();
  int fd = ::open(path.c_str(), kFileOpen);
  if (fd < 0) return Fail(fsutil::MakePathError("open", fsutil::FromUtf8(path), errno));
  return leased(fd, path);
}

Result<std::unique_ptr<SharedFile>> openSharedIn(const std::string& root, const std::string& identity,
                                                 const std::string& path) {
  ignoreLeaseBreaks();
  auto fail = [&](int err) { return Fail(fsutil::MakePathError("open", fsutil::FromUtf8(path), err)); };
  std::string prefix = root;
  if (!prefix.ends_with('/')) prefix += '/';
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return fail(EINVAL);
  auto dir = std::make_unique<Fd>(::open(root.c_str(), kDirOpen));
  if (dir->get() < 0) return fail(errno == ENOTDIR ? ELOOP : errno);
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return fail(errno);
  DirIdentity held{.Device = static_cast<uint64_t>(st.st_dev), .Inode = static_cast<uint64_t>(st.st_ino)};
  if (!identity.empty() && identityText(held) != identity) return Fail(ErrNotTheFolder);
  // Each folder on the way is opened from the one before it, never by name
  // from the top, so that no link met on the way is followed.
  std::string_view rest = std::string_view(path).substr(prefix.size());
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == "..") return fail(EINVAL);
    auto next = std::make_unique<Fd>(::openat(dir->get(), name.c_str(), kDirOpen));
    if (next->get() < 0) return fail(errno);
    dir = std::move(next);
  }
  std::string last(rest);
  if (last.empty() || last == "." || last == "..") return fail(EINVAL);
  int fd = ::openat(dir->get(), last.c_str(), kFileOpen);
  if (fd < 0) return fail(errno);
  return leased(fd, path);
}

std::string identityText(const DirIdentity& id) {
  return std::to_string(id.Device) + ":" + std::to_string(id.Inode);
}

namespace {

Result<std::unique_ptr<SharedFile>> leased(int fd, const std::string& path) {
  auto file = std::make_unique<LeasedFile>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fsutil::MakePathError("open", fsutil::FromUtf8(path), errno));
  if (!S_ISREG(st.st_mode)) return Fail(fsutil::MakePathError("open", fsutil::FromUtf8(path), EINVAL));
  ::fcntl(fd, F_SETFL, 0);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    return Fail(ErrHeldForWriting);
  }
  // Without the right to take a lease (a file of another owner, or a file
  // system without leases) there is no telling: the settle time alone decides.
  return std::unique_ptr<SharedFile>(std::move(file));
}

}  // namespace

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fsutil::MakePathError("remove", fsutil::FromUtf8(path), errno);
  return {};
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return fsutil::MakePathError("rename", fsutil::FromUtf8(from), err);
  // A file system without RENAME_NOREPLACE: a hard link fails the same way
  // when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0)
    return fsutil::MakePathError("rename", fsutil::FromUtf8(from), errno);
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return fsutil::MakePathError("rename", fsutil::FromUtf8(from), err);
  }
  return {};
}

Error copyNew(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return fsutil::MakePathError("open", fsutil::FromUtf8(from), errno);
  Result<Fd> made = fsutil::CreateNew(fsutil::FromUtf8(to), 0644);
  if (!made) return made.error();
  Fd out = std::move(*made);
  auto fail = [&](const char* op, const std::string& p, int err) {
    out.Close();
    ::unlink(to.c_str());
    return fsutil::MakePathError(op, fsutil::FromUtf8(p), err);
  };
  // The umask may have taken bits away.
  if (::fchmod(out.get(), 0644) != 0) return fail("chmod", to, errno);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t got = ::read(in.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read", from, errno);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(got - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write", to, errno);
      }
      done += w;
    }
  }
  if (out.Close() != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return fsutil::MakePathError("close", fsutil::FromUtf8(to), err);
  }
  return {};
}

Error setModTime(const std::string& path, SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fsutil::MakePathError("chtimes", fsutil::FromUtf8(path), errno);
  }
  return {};
}

Result<DirIdentity> dirIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Fail(fsutil::MakePathError("lstat", fsutil::FromUtf8(path), errno));
  if (S_ISLNK(st.st_mode)) return Fail(ErrIsLink);
  if (!S_ISDIR(st.st_mode)) return Fail(ErrNotDir);
  return DirIdentity{.Device = static_cast<uint64_t>(st.st_dev), .Inode = static_cast<uint64_t>(st.st_ino)};
}

}  // namespace tarnel::watch::detail
