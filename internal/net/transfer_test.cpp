/*
 * Runs requests against loopback peers and checks how they end: cut off at the size cap, timed
 * out, refused a connection, cancelled, or complete. Requests go through get, which returns the
 * Outcome and gathers the body in a string. RawPeer supplies replies that never end or crawl,
 * while stub::Server supplies ordinary or delayed ones. Most tests share the process-wide
 * connection cache and handle pool, so what one transfer leaves behind is there for the next.
 */
#include "internal/net/transfer.hpp"

#include "internal/net/request.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/tarnel/server.hpp"

namespace tarnel::net {
namespace {

using namespace std::chrono_literals;

// Appends to body without clearing it, so a caller that reuses the string and checks it must empty
// it first. The sink always returns true and so never ends a transfer itself.
Outcome get(const Context& ctx, const std::string& url, std::string* body, TransferOptions opt = {}) {
  Request req;
  req.URL = url;
  req.Proxy = "";
  req.Limits = opt;
  return Do(ctx, req, [body](long, std::string_view piece) {
    body->append(piece);
    return true;
  });
}

// A loopback peer that answers one connection with a hostile reply: a head it
// writes itself, then a body written by `feed` until the client goes away.
class RawPeer {
 public:
  using Feed = std::function<bool(int fd)>;  // false: stop
  // The port stays zero in the zeroed address, so the kernel picks a free one and getsockname
  // reads it back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns.
  RawPeer(std::string head, Feed feed) : head_(std::move(head)), feed_(std::move(feed)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ ends the feed loop, shutdown wakes an accept that no client has
  // reached, and the descriptor is closed only once the thread that uses it has been joined.
  ~RawPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::string req;
    // Searches all that has been received, since the blank line may be split between two reads.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and kill the
    // test process; with it, send fails and the loop ends.
    if (::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size())) {
      while (!stop_ && feed_(c)) {
      }
    }
    ::close(c);
  }
  std::string head_;
  Feed feed_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// 64 chunks of 64 KiB make up the 4 MiB cap used below, so the cap is reached quickly. The send
// fails once the client has closed, which stops the peer.
bool flood(int fd) {
  static const std::string chunk(64 * 1024, 'a');
  return ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
}

TEST(Transfer, AReplyLongerThanItsCapIsCutOff) {
  constexpr int64_t cap = 4 << 20;
  struct Case {
    const char* name;
    std::string head;
  };
  // The two heads reach the cap by different ways: 2000000000 announced bytes exceed 4194304
  // before any body is read, while the reply without a length has to be counted as it arrives.
  // Both must give the same outcome.
  for (const Case& c : {
           Case{"a huge Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n"},
           Case{"no length, endless body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.head, &flood);
    std::string body;
    Outcome out = get(Background(), peer.URL(), &body, {.MaxReply = cap});
    EXPECT_TRUE(out.Finished);
    EXPECT_TRUE(out.TooLarge);
    EXPECT_EQ(out.Code, CURLE_FILESIZE_EXCEEDED);
    EXPECT_NE(out.Reason.find("longer than"), std::string::npos) << out.Reason;
    // A piece that would cross the cap is dropped whole, so the body may end short of the cap but
    // never beyond it.
    EXPECT_LE(body.size(), static_cast<size_t>(cap));
  }
}

TEST(Transfer, AReplyThatDripsIsAStallAndTheDeadlineHoldsEvenWithoutOne) {
  // One byte per 200 ms is five a second, so the announced 100000 bytes would need about 20000
  // seconds.
  auto drip = [](int fd) {
    std::this_thread::sleep_for(200ms);
    return ::send(fd, "x", 1, MSG_NOSIGNAL) > 0;
  };
  {
    // Five bytes a second is not silence, but far below the floor.
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", drip);
    std::string body;
    auto start = std::chrono::steady_clock::now();
    // The deadline keeps its default of an hour, so a timeout within 30 seconds can only come from
    // the stall limit: 5 bytes a second against a floor of 64.
    Outcome out = get(Background(), peer.URL(), &body, {.StallTime = 1s, .StallBytesPerSecond = 64});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the drip alone would take hours
    EXPECT_TRUE(out.Finished);
    EXPECT_EQ(out.Code, CURLE_OPERATION_TIMEDOUT) << out.Reason;
    // Shows that bytes did arrive, so the limit caught a slow reply and not a silent one.
    EXPECT_FALSE(body.empty());
  }
  {
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", drip);
    std::string body;
    auto start = std::chrono::steady_clock::now();
    // A StallTime of zero leaves the low-speed options unset, so only the deadline can end this
    // one, after about seven bytes.
    Outcome out = get(Background(), peer.URL(), &body, {.Deadline = 1500ms, .StallTime = 0s});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the drip alone would take hours
    EXPECT_EQ(out.Code, CURLE_OPERATION_TIMEDOUT) << out.Reason;
  }
}

TEST(Transfer, RunsToItsEndAndGivesTheStatus) {
  stub::Server srv;
  srv.Handle("GET", "/x", [](const stub::Request&) { return stub::Response::Text(404, "nope"); });
  std::string body;
  Outcome out = get(Background(), srv.URL() + "/x", &body);
  EXPECT_TRUE(out.Finished);
  // An HTTP error status is still a completed transfer: Code tells of the transport, Status of the
  // server's answer.
  EXPECT_EQ(out.Code, CURLE_OK);
  EXPECT_EQ(out.Status, 404);
  EXPECT_EQ(body, "nope");

  out = get(Background(), "http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort()) + "/", &body);
  EXPECT_TRUE(out.Finished);
  EXPECT_EQ(out.Code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(out.Reason.empty());
  EXPECT_EQ(out.Status, 0);
}

TEST(Transfer, TheContextsEndWakesAWaitingTransferAtOnce) {
  stub::Server srv;
  srv.Handle("GET", "/slow",
             [](const stub::Request&) { return stub::Response::Text(200, "late").After(10s); });
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  // The init-capture gives the thread its own copy of cancel, as C++17 does not let a lambda
  // capture a structured binding by name.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    // Stamped before the cancel, so that the transfer cannot wake earlier than the recorded time.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  std::string body;
  Outcome out = get(ctx, srv.URL() + "/slow", &body);
  auto woke = std::chrono::steady_clock::now();
  // Joined before cancelled_at is read, so the stamp is set even if the transfer returned early.
  stopper.join();
  EXPECT_FALSE(out.Finished);
  // Counted from the cancel, however late a loaded machine ran it: well
  // before curl's one-second poll would have looked again.
  auto took =
      woke - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load()));
  EXPECT_LT(took, 900ms);
  EXPECT_TRUE(body.empty());

  // The handles a cancelled transfer leaves behind serve the next ones,
  // which wait for their replies and run to their ends.
  srv.Handle("GET", "/later",
             [](const stub::Request&) { return stub::Response::Text(200, "later").After(300ms); });
  // The pool hands out the handle it got back last, so the first round takes the cancelled
  // transfer's, perhaps with a wake-up still unread. The 300 ms delay forces a real wait, in which
  // an early return from the poll must only go round the loop again.
  for (int i = 0; i < 3; i++) {
    body.clear();
    out = get(Background(), srv.URL() + "/later", &body);
    EXPECT_TRUE(out.Finished) << out.Reason;
    EXPECT_EQ(out.Status, 200);
    EXPECT_EQ(body, "later");
  }
}

TEST(Transfer, TheSharedCacheReusesOneConnection) {
  stub::Server srv;
  srv.Handle("GET", "/a", [](const stub::Request&) { return stub::Response::Text(200, "a"); });
  std::string body;
  ASSERT_EQ(get(Background(), srv.URL() + "/a", &body).Status, 200);
  ASSERT_EQ(get(Background(), srv.URL() + "/a", &body).Status, 200);
  // The first transfer's handles are gone by now; its connection survives in the shared cache, and
  // the second request travels over it.
  EXPECT_EQ(srv.Connections(), 1u);
  // Outside the shared cache the idle connection cannot be seen, so a second one has to be opened.
  ASSERT_EQ(get(Background(), srv.URL() + "/a", &body, {.SharedCache = false}).Status, 200);
  EXPECT_EQ(srv.Connections(), 2u);
}

}  // namespace
}  // namespace tarnel::net
