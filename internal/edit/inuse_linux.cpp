#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "internal/edit/edit.hpp"

namespace tarnel::edit {

bool InUse(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // The kernel grants a write lease only to the one holder of the file: any
  // other open descriptor, of any process, refuses it. The lease is given back
  // at once; a program that opens the file in between breaks it, and the
  // notice of that comes as SIGURG, which is ignored unless handled, rather
  // than SIGIO, which would end this process.
  ::fcntl(fd, F_SETSIG, SIGURG);
  bool held = false;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    // Without the right to a lease, or on a file system without them, there
    // is no telling: the file counts as free.
    held = errno == EAGAIN;
  }
  ::close(fd);
  return held;
}

}  // namespace tarnel::edit
