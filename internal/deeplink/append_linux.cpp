/*
 * Appends text through an O_APPEND descriptor, so the kernel places the write at the file's
 * current end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/deeplink/append.hpp"

namespace tarnel::deeplink {

Error appendLine(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fsutil::MakePathError("open", path, errno);
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may itself change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return fsutil::MakePathError("write", path, err);
  return {};
}

}  // namespace tarnel::deeplink
