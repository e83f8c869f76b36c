/*
 * Exchanges datagrams with one SNMP host over a non-blocking UDP socket, with waits that the
 * context can cut short. Open starts winsock, turns the host into an address, sets up the wake
 * socket and hands everything to a WinPeer. Receive polls the peer's socket and the wake socket
 * together, so a byte from the context's hook ends the wait. The hook and the WinPeer share the
 * waker, whose socket closes when the last of them lets go.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "internal/fleet/snmp_udp.hpp"

namespace tarnel::fleet {

namespace {

// Call this straight after the failing call: another winsock call in between may replace the
// thread's last error.
Error wsaError(std::string_view what) {
  return Errorf("%s: winsock error %d", what, WSAGetLastError());
}

// The first caller runs WSAStartup and rc keeps its outcome, so a failed start is reported to
// later callers too and is not tried again.
Error startup() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return rc == 0 ? Error{} : Errorf("winsock start: error %d", rc);
}

struct Address {
  sockaddr_storage sa{};
  int len = 0;
};

// A loopback socket that the context's end sends one datagram to, so that
// WSAPoll wakes at once. Shared with the hook, which may still run after the
// peer has gone.
struct Waker {
  SOCKET s = INVALID_SOCKET;
  sockaddr_in self{};
  ~Waker() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
  void wake() {
    char b = 1;
    sendto(s, &b, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
  }
};

bool literal(const std::string& host, int port, Address& out) {
  std::string h = host;
  // Brackets come off so that the URL form parses: "[::1]" becomes "::1", while "[]" is left as it
  // is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<u_short>(port));
    std::memcpy(&out.sa, &v4, sizeof v4);
    out.len = sizeof v4;
    return true;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<u_short>(port));
    std::memcpy(&out.sa, &v6, sizeof v6);
    out.len = sizeof v6;
    return true;
  }
  return false;
}

// getaddrinfo cannot be cancelled: it runs on a thread of its own, and a
// context that ends first leaves it to finish alone.
Result<Address> resolve(const Context& ctx, const std::string& host, int port) {
  Address a;
  if (literal(host, port, a)) return a;
  if (host.empty()) return Fail(NewError("no host given"));
  // Host and port are captured by value and the task is held by a shared_ptr because the detached
  // thread can outlive this call.
  auto task = std::make_shared<std::packaged_task<Result<Address>()>>([host, port]() -> Result<Address> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Fail(Errorf("lookup %s: error %d", host, rc));
    Address out;
    bool found = false;
    // Two passes over the list prefer IPv4: with an IPv6 entry first and an IPv4 entry second, the
    // second is taken. The first match ends both loops.
    for (int family : {AF_INET, AF_INET6}) {
      for (addrinfo* p = res; p && !found; p = p->ai_next) {
        if (p->ai_family != family || p->ai_addrlen > sizeof out.sa) continue;
        std::memcpy(&out.sa, p->ai_addr, p->ai_addrlen);
        out.len = static_cast<int>(p->ai_addrlen);
        if (family == AF_INET) {
          reinterpret_cast<sockaddr_in*>(&out.sa)->sin_port = htons(static_cast<u_short>(port));
        } else {
          reinterpret_cast<sockaddr_in6*>(&out.sa)->sin6_port = htons(static_cast<u_short>(port));
        }
        found = true;
      }
    }
    freeaddrinfo(res);
    if (!found) return Fail(Errorf("lookup %s: no address", host));
    return out;
  });
  auto fut = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (Error e = ctx.Err()) return Fail(e);
  }
  return fut.get();
}

// Compares fields, not whole structures, since padding and unused bytes may differ for the same
// peer.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

class WinPeer : public UdpPeer {
 public:
  WinPeer(const Context& ctx, Address peer, SOCKET s, std::shared_ptr<Waker> waker)
      : ctx_(ctx), peer_(peer), s_(s), waker_(std::move(waker)) {
    hook_ = ctx_.OnDone([w = waker_] { w->wake(); });
  }
  ~WinPeer() override { (void)Close(); }  // nothing left to tell at the end

  Error Send(std::string_view d) override {
    if (s_ == INVALID_SOCKET) return NewError("send: connection closed");
    int n = sendto(s_, d.data(), static_cast<int>(d.size()), 0, reinterpret_cast<const sockaddr*>(&peer_.sa),
                   peer_.len);
    return n == SOCKET_ERROR ? wsaError("send") : Error{};
  }

  Result<std::string> Receive(SteadyTime until) override {
    if (s_ == INVALID_SOCKET) return Fail(NewError("receive: connection closed"));
    for (;;) {
      if (Error e = ctx_.Err()) return Fail(e);
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return Fail(ErrReceiveTimeout);
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. The cap splits
      // long waits: 90 s takes a poll of 60 s and one of 30 s.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      WSAPOLLFD fds[2] = {{s_, POLLRDNORM, 0}, {waker_->s, POLLRDNORM, 0}};
      int rc = WSAPoll(fds, 2, static_cast<INT>(std::min<int64_t>(wait, 60'000)));
      if (rc == SOCKET_ERROR) return Fail(wsaError("poll"));
      // The wake socket is looked at first, so an ended context wins over a datagram that arrived
      // at the same time.
      if (fds[1].revents) {
        // The context ended (reported at the top); anything else sent to the
        // wake socket is drained so that it cannot keep waking us.
        if (!ctx_.Err()) {
          char b;
          recv(waker_->s, &b, 1, 0);
        }
        continue;
      }
      // After a plain timeout no flag is set, and the top of the loop chooses between another poll
      // and ErrReceiveTimeout.
      if (!(fds[0].revents & (POLLRDNORM | POLLERR))) continue;
      for (;;) {
        sockaddr_storage from{};
        int from_len = sizeof from;
        int n = recvfrom(s_, buf_.data(), static_cast<int>(buf_.size()), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n == SOCKET_ERROR) {
          int err = WSAGetLastError();
          // Nothing more to read, or an ICMP error about an earlier datagram:
          // not an answer.
          if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEMSGSIZE) break;
          return Fail(wsaError("receive"));
        }
        // The socket is not connected, so datagrams from other hosts or ports can arrive; they are
        // dropped and the next queued one is read.
        if (!sameAddress(from, peer_.sa)) continue;
        return std::string(buf_.data(), static_cast<size_t>(n));
      }
    }
  }

  Error Close() override {
    // A second Close releases the hook again, then stops at the INVALID_SOCKET mark, which also
    // makes Send and Receive refuse to run.
    hook_.Release();
    if (s_ == INVALID_SOCKET) return {};
    int rc = closesocket(s_);
    s_ = INVALID_SOCKET;
    return rc == 0 ? Error{} : wsaError("close");
  }

 private:
  Context ctx_;
  Address peer_;
  SOCKET s_;
  std::shared_ptr<Waker> waker_;
  DoneHook hook_;
  std::array<char, 65536> buf_{};
};

SOCKET nonBlocking(int family) {
  SOCKET s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  return s;
}

}  // namespace

Result<std::unique_ptr<UdpPeer>> UdpPeer::Open(const Context& ctx, const std::string& host, int port) {
  if (Error e = ctx.Err()) return Fail(e);
  if (Error e = startup()) return Fail(e);
  auto addr = resolve(ctx, host, port);
  if (!addr) return Fail(addr.error());
  auto waker = std::make_shared<Waker>();
  waker->s = nonBlocking(AF_INET);
  if (waker->s == INVALID_SOCKET) return Fail(wsaError("socket"));
  waker->self.sin_family = AF_INET;
  waker->self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof waker->self;
  // self goes in with port 0, so the system picks a free port; getsockname writes it back into
  // self, which wake() needs as its destination.
  if (bind(waker->s, reinterpret_cast<sockaddr*>(&waker->self), len) == SOCKET_ERROR ||
      getsockname(waker->s, reinterpret_cast<sockaddr*>(&waker->self), &len) == SOCKET_ERROR) {
    return Fail(wsaError("wake socket"));
  }
  SOCKET s = nonBlocking(addr->sa.ss_family);
  if (s == INVALID_SOCKET) return Fail(wsaError("socket"));
  return std::unique_ptr<UdpPeer>(new WinPeer(ctx, *addr, s, std::move(waker)));
}

}  // namespace tarnel::fleet
