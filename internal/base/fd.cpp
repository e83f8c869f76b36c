/*
 * Closes a descriptor once, on destruction, on move assignment or on request, with the platform's
 * own call.
 */
#include "internal/base/fd.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarnel {

namespace {

int closeDescriptor(int fd) {
#ifdef _WIN32
  return ::_close(fd);
#else
  return ::close(fd);
#endif
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  Close();
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Emptied before the call, so a failed close is not repeated.
  return closeDescriptor(std::exchange(fd_, -1));
}

}  // namespace tarnel
