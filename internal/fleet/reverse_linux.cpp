// The reverse-lookup seam, POSIX side: c-ares, so that the time-out and the
// context's end hold (getnameinfo cannot be interrupted).
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <mutex>

#include "internal/fleet/names.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

namespace {

struct Answer {
  bool done = false;
  std::vector<std::string> names;
};

void onHost(void* arg, int status, int /*timeouts*/, hostent* h) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  if (status != ARES_SUCCESS || !h) return;
  if (h->h_name) a->names.emplace_back(h->h_name);
  for (char** al = h->h_aliases; al && *al; ++al) a->names.emplace_back(*al);
}

bool libraryReady() {
  static const bool ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ok;
}

}  // namespace

std::vector<std::string> reverseLookup(const Context& ctx, const std::string& address,
                                       const NameSources& src) {
  auto v4 = ParseIPv4(address);
  if (!v4 || !libraryReady() || ctx.Done()) return {};
  SteadyTime until = std::chrono::steady_clock::now() + src.DNSTimeout;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;

  ares_options opts{};
  opts.timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(src.DNSTimeout).count());
  opts.tries = 1;
  opts.lookups = const_cast<char*>("b");  // DNS only: the hosts file is not a reverse name of the network
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) != ARES_SUCCESS)
    return {};
  if (!src.DNSServer.empty() && ares_set_servers_ports_csv(ch, src.DNSServer.c_str()) != ARES_SUCCESS) {
    ares_destroy(ch);
    return {};
  }
  Answer answer;
  in_addr in{};
  in.s_addr = htonl(*v4);
  ares_gethostbyaddr(ch, &in, sizeof in, AF_INET, onHost, &answer);
  while (!answer.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until || ctx.Done()) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds[n++] = {socks[i], ev, 0};
    }
    // Short slices so that the context's end is seen soon.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    int rc = ::poll(fds, nfds_t(n), int(std::min<int64_t>(left, 50)) + 1);
    if (rc <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      ares_process_fd(ch, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  // Destroying the channel calls the callback of a query still running, with
  // ARES_EDESTRUCTION: answer outlives it.
  ares_destroy(ch);
  return answer.done ? answer.names : std::vector<std::string>{};
}

}  // namespace tarnel::fleet
