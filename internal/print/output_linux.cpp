#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/print/output.hpp"

namespace tarnel::print::detail {

Result<NewFile> NewFile::Create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::MakePathError("open", path, errno));
  return NewFile(fd);
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsutil::MakePathError("write", "", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error NewFile::Close() {
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd >= 0 && ::close(fd) != 0) return fsutil::MakePathError("close", "", errno);
  return {};
}

Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fsutil::MakePathError("rename", to, errno);
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fsutil::MakePathError("rename", to, errno);
  // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return fsutil::MakePathError("link", to, errno);
  ::unlink(from.c_str());
  return {};
}

}  // namespace tarnel::print::detail
