#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/signals.hpp"

namespace tarnel {

namespace {

// The write end of the waiter's pipe, for the handler: write() is one of the
// few calls a signal handler may make.
std::atomic<int> wake_fd{-1};

void onStopSignal(int) {
  int saved = errno;
  int fd = wake_fd.load();
  if (fd >= 0) {
    char s = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &s, 1);
  }
  errno = saved;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

}  // namespace

struct StopSignals::Impl {
  int read_fd = -1, write_fd = -1;
  struct sigaction old[2]{};
  std::thread waiter;
};

StopSignals::StopSignals() : stop_(WithCancel(Background())), impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe the process still ends on the signal, only not cleanly.
    return;
  }
  impl_->read_fd = fds[0];
  impl_->write_fd = fds[1];
  wake_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kStopSignals); i++) sigaction(kStopSignals[i], &sa, &impl_->old[i]);
  // A signal blocked by whoever started us would never reach the handler.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  impl_->waiter = std::thread([read_fd = impl_->read_fd, cancel = stop_.cancel] {
    for (;;) {
      pollfd p{.fd = read_fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char c = 0;
      ssize_t n = ::read(read_fd, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || c == 'q') return;
      cancel();
    }
  });
}

StopSignals::~StopSignals() {
  if (impl_->write_fd < 0) return;
  for (size_t i = 0; i < std::size(kStopSignals); i++) sigaction(kStopSignals[i], &impl_->old[i], nullptr);
  wake_fd = -1;
  char q = 'q';
  while (::write(impl_->write_fd, &q, 1) < 0 && errno == EINTR) {
  }
  impl_->waiter.join();
  ::close(impl_->write_fd);
  ::close(impl_->read_fd);
}

}  // namespace tarnel
