/*
 * Gives the process id and the executable's path, read from the link /proc/self/exe.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/fsutil.hpp"
#include "internal/platform/process.hpp"

namespace tarnel::platform {

int64_t CurrentPid() {
  return static_cast<int64_t>(::getpid());
}

Result<std::filesystem::path> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(fsutil::MakePathError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long path without an error, so a completely filled buffer is taken as cut off.
  // It adds no final NUL either, hence the explicit length below.
  if (static_cast<size_t>(n) >= sizeof buf) return Fail(NewError("readlink /proc/self/exe: path too long"));
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace tarnel::platform
