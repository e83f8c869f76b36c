// The reverse-lookup seam, Windows side: GetNameInfoW asks the system resolver,
// which cannot be interrupted and applies time-outs of its own; it runs on a
// thread of its own, and the lookup gives up on it at the time-out or at the
// context's end (the thread finishes later and its answer is dropped).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/win32_windows.hpp"
#include "internal/fleet/names.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

namespace {

bool reverseWinsockReady() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

std::vector<std::string> systemReverse(const std::string& address) {
  auto v4 = ParseIPv4(address);
  if (!v4 || !reverseWinsockReady()) return {};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(*v4);
  wchar_t host[NI_MAXHOST] = {};
  if (GetNameInfoW(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, NI_MAXHOST, nullptr, 0,
                   NI_NAMEREQD) != 0)
    return {};
  return {win32::Narrow(host)};
}

struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> names;
};

}  // namespace

std::vector<std::string> reverseLookup(const Context& ctx, const std::string& address,
                                       const NameSources& src) {
  if (!ParseIPv4(address) || ctx.Done()) return {};
  SteadyTime until = std::chrono::steady_clock::now() + src.DNSTimeout;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;

  auto pending = std::make_shared<PendingLookup>();
  std::function<std::vector<std::string>(const std::string&)> resolve =
      src.SystemReverse ? src.SystemReverse : systemReverse;
  std::thread([pending, resolve, address] {
    std::vector<std::string> names = resolve(address);
    std::lock_guard lock(pending->mu);
    pending->names = std::move(names);
    pending->done = true;
    pending->cv.notify_all();
  }).detach();

  std::unique_lock lock(pending->mu);
  while (!pending->done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until || ctx.Done()) return {};
    // Short slices so that the context's end is seen soon.
    pending->cv.wait_for(lock, std::min<Duration>(until - now, std::chrono::milliseconds(50)));
  }
  return pending->names;
}

}  // namespace tarnel::fleet
