// The write lock of a data file that every process of the agent respects: an
// advisory lock on the file itself. A rename replaces the file, so a lock
// won on a file that is no longer at its path is let go and taken again on
// the one that is.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/data/datafile_internal.hpp"

namespace tarnel::data {

tarnel::Result<int> lockAcross(const std::string& path) {
  // An edit of another process holds it for the time of one rewrite; one
  // that hangs must not hang this one too.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(fsutil::MakePathError("open", path, errno));
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        return Fail(fsutil::MakePathError("flock", path, err));
      }
      if (std::chrono::steady_clock::now() >= give_up) {
        ::close(fd);
        return Fail(NewError("otra escritura está guardando el archivo: vuelve a intentarlo"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return fd;
    ::close(fd);  // replaced while we waited: lock the file that is there now
  }
}

void unlockAcross(int handle) {
  if (handle >= 0) ::close(handle);  // closing releases the lock
}

}  // namespace tarnel::data
