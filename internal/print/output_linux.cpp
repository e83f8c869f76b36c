/*
 * Holds an output folder open by descriptor and creates, looks up, renames and removes names
 * relative to it, so a folder swapped at the same path cannot redirect a write under way. Open
 * fixes the descriptor and the identity text together; Create then hands out a file with a
 * descriptor of its own, which is written, closed and renamed to its final name. Both types close
 * what they still hold when destroyed.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/print/output.hpp"

namespace tarnel::print::detail {

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsutil::MakePathError("write", "", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error NewFile::MakeReadable() {
  if (::fchmod(static_cast<int>(handle_), 0644) != 0) return fsutil::MakePathError("chmod", "", errno);
  return {};
}

Error NewFile::Close() {
  // The handle is given up before closing, so the destructor cannot close the same number again,
  // even after a failure.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd >= 0 && ::close(fd) != 0) return fsutil::MakePathError("close", "", errno);
  return {};
}

Result<OutputDir> OutputDir::Open(const std::filesystem::path& folder) {
  // The folder itself, never what a link in its place points to.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    // ENOTDIR also comes from a plain file, so lstat decides whether a link stands there; err was
    // saved because lstat may overwrite errno.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Errorf("%s: %w", folder.string(), ErrReplacedFolder));
    }
    return Fail(fsutil::MakePathError("open", folder, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(fsutil::MakePathError("stat", folder, err));
  }
  // Taken from the open descriptor, not the path, so it describes the directory held: device 2049,
  // inode 131 gives "2049:131".
  std::string identity = std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
                         std::to_string(static_cast<uint64_t>(st.st_ino));
  return OutputDir(folder, std::move(identity), fd);
}

OutputDir::~OutputDir() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::filesystem::path OutputDir::PathOf(const std::string& name) const {
  return folder_ / std::filesystem::path(name);
}

bool OutputDir::Taken(const std::string& name) const {
  struct stat st {};
  // Errors other than ENOENT count as taken, so a name that cannot be examined is not handed out
  // as free.
  return ::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

Result<NewFile> OutputDir::Create(const std::string& name) const {
  Result<Fd> fd = fsutil::CreateNewAt(static_cast<int>(handle_), name, 0600, PathOf(name));
  if (!fd) return Fail(fd.error());
  return NewFile(fd->Release());
}

Error OutputDir::Rename(const std::string& from, const std::string& to, bool replace) const {
  int dfd = static_cast<int>(handle_);
  if (replace) {
    if (::renameat(dfd, from.c_str(), dfd, to.c_str()) != 0)
      return fsutil::MakePathError("rename", PathOf(to), errno);
    return {};
  }
  if (::renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EEXIST leaves here, and WriteOutput moves on to the next number; only a missing feature
  // reaches the link below.
  if (errno != EINVAL && errno != ENOSYS) return fsutil::MakePathError("rename", PathOf(to), errno);
  // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::linkat(dfd, from.c_str(), dfd, to.c_str(), 0) != 0)
    return fsutil::MakePathError("link", PathOf(to), errno);
  ::unlinkat(dfd, from.c_str(), 0);
  return {};
}

void OutputDir::Remove(const std::string& name) const {
  ::unlinkat(static_cast<int>(handle_), name.c_str(), 0);
}

}  // namespace tarnel::print::detail
