#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/fsutil.hpp"
#include "internal/deeplink/append.hpp"

namespace tarnel::deeplink {

Error appendLine(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fsutil::MakePathError("open", path, errno);
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return fsutil::MakePathError("write", path, err);
  return {};
}

int64_t currentPid() {
  return static_cast<int64_t>(::getpid());
}

Result<std::filesystem::path> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(fsutil::MakePathError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= sizeof buf) return Fail(NewError("readlink /proc/self/exe: path too long"));
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace tarnel::deeplink
