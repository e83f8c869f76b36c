/*
 * Paths go to the system calls as they are and no state is kept between calls, so errno reaches
 * the caller as the failing call set it. Descriptors belong to the caller and close on exec, so a
 * program started later does not inherit them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/data/datafile_io.hpp"

namespace tarnel::data::io {

int stat(const std::string& path, Facts& out) {
  struct stat st {};
  // Follows links: a link answers with its target's facts, and a dangling one fails.
  if (::stat(path.c_str(), &st) != 0) return -1;
  out.regular = S_ISREG(st.st_mode);
  // Any one write bit counts, whoever runs the process: 0444 gives false, 0200 true.
  out.writable = (st.st_mode & 0222) != 0;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.links = static_cast<uint64_t>(st.st_nlink);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.mode = st.st_mode & 07777;
  return 0;
}

int openRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int openOverwrite(const std::string& path) {
  // Without O_CREAT a missing file fails with ENOENT. O_NOFOLLOW checks the last path component
  // alone; linked folders are still followed.
  return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
}

int openReadThenRemove(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The name is removed even when the open failed, and unlink may overwrite the errno that tells
  // why.
  int err = errno;
  ::unlink(path.c_str());
  errno = err;
  return fd;
}

int64_t seek(int fd, int64_t offset) {
  return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), SEEK_SET));
}

int setMode(int fd, uint32_t mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode));
}

int sync(int fd) {
  return ::fsync(fd);
}

int remove(const std::string& path) {
  return ::unlink(path.c_str());
}

int replace(const char* from, const char* to) {
  // Both names must be on one file system, or rename fails with EXDEV.
  return ::rename(from, to);
}

std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace tarnel::data::io
