#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "internal/fleet/snmp_udp.hpp"

namespace tarnel::fleet {

namespace {

Error sysError(std::string_view what) {
  return Errorf("%s: %s", what, std::strerror(errno));
}

// A pipe that the context's end writes to, so that poll wakes at once. Shared
// with the hook, which may still run after the peer has gone.
struct Waker {
  int rd = -1, wr = -1;
  ~Waker() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
};

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

bool literal(const std::string& host, int port, Address& out) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&out.sa, &v4, sizeof v4);
    out.len = sizeof v4;
    return true;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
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
  auto task = std::make_shared<std::packaged_task<Result<Address>()>>([host, port]() -> Result<Address> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Fail(Errorf("lookup %s: %s", host, gai_strerror(rc)));
    Address out;
    bool found = false;
    for (int family : {AF_INET, AF_INET6}) {
      for (addrinfo* p = res; p && !found; p = p->ai_next) {
        if (p->ai_family != family || p->ai_addrlen > sizeof out.sa) continue;
        std::memcpy(&out.sa, p->ai_addr, p->ai_addrlen);
        out.len = static_cast<socklen_t>(p->ai_addrlen);
        if (family == AF_INET) {
          reinterpret_cast<sockaddr_in*>(&out.sa)->sin_port = htons(static_cast<uint16_t>(port));
        } else {
          reinterpret_cast<sockaddr_in6*>(&out.sa)->sin6_port = htons(static_cast<uint16_t>(port));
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

class PosixPeer : public UdpPeer {
 public:
  PosixPeer(const Context& ctx, int fd, std::shared_ptr<Waker> waker)
      : ctx_(ctx), fd_(fd), waker_(std::move(waker)) {
    hook_ = ctx_.OnDone([w = waker_] {
      char b = 1;
      [[maybe_unused]] auto n = ::write(w->wr, &b, 1);
    });
  }
  ~PosixPeer() override { (void)Close(); }  // nothing left to tell at the end

  Error Send(std::string_view d) override {
    if (fd_ < 0) return NewError("send: connection closed");
    bool retried = false;
    for (;;) {
      ssize_t n = ::send(fd_, d.data(), d.size(), 0);
      if (n >= 0) {
        sent(std::chrono::steady_clock::now());
        return {};
      }
      if (errno == EINTR) continue;
      // An ICMP error about an earlier datagram is reported here once: the
      // peer may answer this one, so it goes out all the same.
      if ((errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) && !retried) {
        retried = true;
        continue;
      }
      return sysError("send");
    }
  }

  Result<std::string> Receive(SteadyTime until) override {
    if (fd_ < 0) return Fail(NewError("receive: connection closed"));
    if (auto got = readSoon(until)) return std::move(*got);
    for (;;) {
      if (Error e = ctx_.Err()) return Fail(e);
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return Fail(ErrReceiveTimeout);
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_->rd, POLLIN, 0}};
      int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait, 60'000)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("poll"));
      }
      if (fds[1].revents) continue;  // the context ended: reported at the top
      if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // An ICMP error about an earlier datagram: not an answer.
          if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) break;
          return Fail(sysError("receive"));
        }
        return answered(n);
      }
    }
  }

  Error Close() override {
    hook_.Release();
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error{} : sysError("close");
  }

 private:
  // A peer that answers within kQuickAnswer (on loopback or a fast LAN)
  // may be read without sleeping, for up to twice its last answer's time:
  // going to sleep in poll and being woken by the answer can cost more than
  // the wait itself, on both sides (the peer's send then wakes no one), and
  // a walk is one request after the other. Whether it does depends on the
  // load and on where the peer runs, so both ways are timed, from one send
  // to the next (an average of the last few), the quicker is used and the
  // other is tried again every kRetryEvery requests. The processor is
  // offered to others at every try, so a peer that runs on it still answers.
  // A peer not heard yet, or slower, is waited for in poll at once.
  static constexpr std::chrono::microseconds kQuickAnswer{250};
  static constexpr int kRetryEvery = 16;
  enum Way { kSleep = 0, kSpin = 1 };

  // A request went out at now: the time since the one before goes to the
  // way its answer was waited for, and the way for this one is chosen.
  void sent(SteadyTime now) {
    if (answered_ && *last_answer_ <= kQuickAnswer) {
      const double us = std::chrono::duration<double, std::micro>(now - sent_at_).count();
      double& avg = period_us_[way_];
      avg = avg == 0 ? us : avg + (us - avg) / 8;
    }
    sent_at_ = now;
    answered_ = false;
    if (!last_answer_ || *last_answer_ > kQuickAnswer) {
      way_ = kSleep;
    } else if (period_us_[kSpin] == 0 || period_us_[kSleep] == 0) {
      way_ = period_us_[kSpin] == 0 ? kSpin : kSleep;
    } else {
      way_ = period_us_[kSpin] < period_us_[kSleep] ? kSpin : kSleep;
      if (++requests_ % kRetryEvery == 0) way_ = way_ == kSpin ? kSleep : kSpin;
    }
  }

  std::optional<std::string> readSoon(SteadyTime until) {
    if (way_ != kSpin || answered_) return std::nullopt;
    const SteadyTime end = std::min(until, sent_at_ + 2 * *last_answer_);
    do {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n >= 0) return answered(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // poll tells the rest
      ::sched_yield();
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  std::string answered(ssize_t n) {
    if (!answered_) {
      last_answer_ =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent_at_);
      answered_ = true;
    }
    return std::string(buf_.data(), static_cast<size_t>(n));
  }

  Context ctx_;
  int fd_;
  std::shared_ptr<Waker> waker_;
  DoneHook hook_;
  std::array<char, 65536> buf_{};
  SteadyTime sent_at_{};
  std::optional<std::chrono::microseconds> last_answer_;  // the time the last request's first datagram took
  bool answered_ = false;                                 // since the last request went out
  Way way_ = kSleep;
  double period_us_[2] = {0, 0};  // by way: from one send to the next (0: not timed yet)
  unsigned requests_ = 0;
};

}  // namespace

Result<std::unique_ptr<UdpPeer>> UdpPeer::Open(const Context& ctx, const std::string& host, int port) {
  if (Error e = ctx.Err()) return Fail(e);
  auto addr = resolve(ctx, host, port);
  if (!addr) return Fail(addr.error());
  auto waker = std::make_shared<Waker>();
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return Fail(sysError("pipe"));
  waker->rd = p[0];
  waker->wr = p[1];
  int fd = ::socket(addr->sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket"));
  // A connected socket takes datagrams from the peer's address and port
  // alone, and spares each send the route lookup of an unconnected one.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->sa), addr->len) != 0) {
    Error e = sysError("connect");
    ::close(fd);
    return Fail(e);
  }
  return std::unique_ptr<UdpPeer>(new PosixPeer(ctx, fd, std::move(waker)));
}

}  // namespace tarnel::fleet
