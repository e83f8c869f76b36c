// The owner of a C runtime file descriptor: closed when the owner goes, moved
// but never copied, so that every path out of a function closes it once.
#pragma once

#include <utility>

namespace tarnel {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes now and gives close's own answer (0, or -1 with errno set): a
  // file written through the descriptor may report its failure only here.
  // Closing an empty owner is 0.
  int Close();
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace tarnel
