// Waiting on a database client's socket while watching a context.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <chrono>

#include "internal/data/sql_driver.hpp"

namespace tarnel::data::driver {

Ready waitSocket(long long fd, bool read, bool write, const Context& ctx, std::optional<SteadyTime> until) {
  using namespace std::chrono;
  // The context is looked at between short waits, so that a cancellation or
  // a deadline is noticed promptly without another thread.
  constexpr auto kSlice = milliseconds(25);
  Ready r;
  for (;;) {
    if (ctx.Done()) {
      r.done = true;
      return r;
    }
    auto now = steady_clock::now();
    if (until && now >= *until) {
      r.timeout = true;
      return r;
    }
    auto slice = kSlice;
    if (until) slice = std::min(slice, duration_cast<milliseconds>(*until - now) + milliseconds(1));
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(fd);
    p.events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
    int n = WSAPoll(&p, 1, static_cast<INT>(slice.count()));
    if (n < 0) {
      r.err = Errorf("waiting for the database server failed (%d)", static_cast<int>(WSAGetLastError()));
      return r;
    }
#else
    pollfd p{};
    p.fd = static_cast<int>(fd);
    p.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Errorf("waiting for the database server failed: %s", std::strerror(errno));
      return r;
    }
#endif
    if (n == 0) continue;
    // An error or a hang-up is left to the client to read and report.
    bool trouble = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    r.read = read && ((p.revents & POLLIN) != 0 || trouble);
    r.write = write && ((p.revents & POLLOUT) != 0 || trouble);
    if (r.read || r.write) return r;
  }
}

}  // namespace tarnel::data::driver
