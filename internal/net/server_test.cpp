/*
 * Runs real servers on loopback ports and talks to them with raw sockets, so that framing, time
 * limits, caps, stopping and streaming are judged by the bytes a client gets and by when the
 * connection closes. A test that serves binds port 0, reads the chosen port back from Addr, sends
 * hand-written requests through connectTo and collects the answer with readToClose. Handlers run
 * on the server's connection threads, so what they share with the test is atomic or under a mutex.
 * That state is declared before the server: locals are destroyed in reverse order, and the
 * server's destructor joins its threads while the state still exists.
 */
#include "internal/net/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/windows/sockets.hpp"

namespace tarnel::net::web {
namespace {

using namespace std::chrono_literals;

int connectTo(const std::string& addr) {
  int fd = tarnel::testing::DialLoopback(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  EXPECT_GE(fd, 0);
  tarnel::testing::SetReadTimeout(fd, 10s);
  return fd;
}

// Reads until the server closes; the time it took.
std::pair<std::string, std::chrono::milliseconds> readToClose(int fd) {
  auto t0 = std::chrono::steady_clock::now();
  std::string in;
  char buf[4096];
  // Zero and negative results both end the loop, so an orderly close, a reset and a read error
  // look alike to the caller; the tests tell them apart by the text and the time.
  for (long n; (n = tarnel::testing::RecvSome(fd, buf, sizeof buf)) > 0;)
    in.append(buf, static_cast<size_t>(n));
  return {in, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

// Reads the whole body; failed is set when a read fails.
Response readAway(Request& r, std::atomic<bool>& failed) {
  char buf[1024];
  for (;;) {
    // A failed Result is an error, while a good one holding 0 is the normal end of the body, so
    // the two are checked separately.
    auto n = r.Body->Read(buf, sizeof buf);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
  }
  // Returned after a failed read as well: the server still tries to send it, but no longer keeps
  // the connection.
  return Response{200, "text/plain", "ok"};
}

TEST(HttpServer, AHeaderThatTakesTooLongClosesTheConnection) {
  HttpServer s([](Request&) { return Response{200, "text/plain", "ok"}; }, {.HeaderTimeout = 300ms});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  int fd = connectTo(s.Addr());
  // The 26 bytes are the request line (17) and the Host line (9), without the blank line that
  // would end the header. The server thus stays in read_header until its watcher cuts the socket
  // at 300 ms.
  tarnel::testing::SendSome(fd, "POST / HTTP/1.1\r\nHost: x\r\n", 26);  // and nothing more
  auto [text, took] = readToClose(fd);
  tarnel::testing::CloseSocket(fd);
  // The cut shuts both directions, so no error answer can go out either.
  EXPECT_EQ(text, "");
  // The client's clock starts after the connection and the send, a little later than the server's,
  // hence 250 ms and not the full 300.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3000ms);
}

TEST(HttpServer, StopLetsARequestFinishWithinTheGraceThenCutsIt) {
  std::atomic<bool> release{false}, entered{false};
  HttpServer s(
      [&](Request& r) {
        entered = true;
        char buf[64];
        while (true) {
          auto n = r.Body->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
        while (!release) std::this_thread::sleep_for(5ms);
        return Response{200, "text/plain", "done"};
      },
      {.ShutdownGrace = 400ms});
  ASSERT_FALSE(s.Listen("localhost:0"));
  s.Serve();
  // A request whose body never ends: the stop cuts it after the grace.
  int hung = connectTo(s.Addr());
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
  // Only 3 of the 100 announced bytes are sent, so the handler's next Read waits for the other 97.
  // Its stall limit is the default HeaderTimeout of 10 s, far beyond the 400 ms grace.
  tarnel::testing::SendSome(hung, head.data(), head.size());
  // The stop must find the request under way, not still being read in.
  while (!entered) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { s.Shutdown(); });
  std::this_thread::sleep_for(100ms);
  // Set before the grace ends, but the handler is still inside Read and gets to this flag only
  // once the cut fails that read. Without it the handler would never return, and Shutdown's last
  // wait has no time limit.
  release = true;
  stopper.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 10000ms);  // the body never ends: only the cut ends the stop
  tarnel::testing::CloseSocket(hung);
  // No longer listening.
  int port = std::atoi(s.Addr().substr(s.Addr().rfind(':') + 1).c_str());
  int probe = tarnel::testing::DialLoopback(port);
  EXPECT_LT(probe, 0);
  tarnel::testing::CloseSocket(probe);
}

TEST(HttpServer, AnUnreadLargeBodyClosesTheConnectionAfterTheAnswer) {
  HttpServer s([](Request&) { return Response{405, "text/plain; charset=utf-8", "no"}; }, {});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  int fd = connectTo(s.Addr());
  // At 1 MiB the body is past the 256 KiB the server reads away to save a connection, so it
  // answers with "Connection: close" and lingers over the rest.
  std::string body(1 << 20, 'z');
  std::string req =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Sent from a second thread so that the answer can be read while the body is still going out.
  std::thread writer([&] {
    tarnel::testing::SendSome(fd, req.data(), req.size());
    tarnel::testing::SendSome(fd, body.data(), body.size());
  });
  auto [text, took] = readToClose(fd);
  writer.join();
  tarnel::testing::CloseSocket(fd);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << text;
  EXPECT_NE(text.find("Connection: close"), std::string::npos);
  // The complete answer must arrive even though body bytes were left over when it was written; the
  // lingering close is what prevents a reset from losing it.
  EXPECT_TRUE(text.ends_with("\r\n\r\nno"));
}

// A request framed two ways could carry a second request in its body: it is
// refused, the connection closed, and the handler never sees either.
TEST(HttpServer, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
  std::mutex mu;
  std::vector<std::string> seen;
  HttpServer s(
      [&](Request& r) {
        std::string body;
        char buf[256];
        for (auto n = r.Body->Read(buf, sizeof buf); n && *n > 0; n = r.Body->Read(buf, sizeof buf))
          body.append(buf, *n);
        std::lock_guard lock(mu);
        seen.push_back(r.Path + " " + body);
        return Response{200, "text/plain", "ok"};
      },
      {.HeaderTimeout = 2s});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  const std::string smuggled = "POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string chunk = "0\r\n\r\n";
  // Each body holds a whole second request, placed where a server that accepted the framing could
  // take it for the next one. The 501 rows pass the parser and are refused by framingRefused. That
  // function would also give 501 for two Transfer-Encoding fields, so the 400 expected there has
  // to come from the parser, before it is called.
  struct Case {
    std::string headers, body, status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", smuggled, "501"},
      {"Transfer-Encoding: gzip, chunked\r\n", chunk + smuggled, "501"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunk + smuggled, "400"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunk + smuggled, "400"},
      {"Host: y\r\nContent-Length: 0\r\n", smuggled, "400"},
  };
  for (const Case& c : cases) {
    int fd = connectTo(s.Addr());
    std::string req = "POST /first HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body;
    tarnel::testing::SendSome(fd, req.data(), req.size());
    auto [text, took] = readToClose(fd);
    tarnel::testing::CloseSocket(fd);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 " + c.status + " ")) << c.headers << text;
    EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
    // Searching from offset 1 skips the first status line, so a match would be an answer to the
    // embedded request.
    EXPECT_EQ(text.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << text;
    // Below the 2 s HeaderTimeout, so the close comes from the refusal and not from an idle
    // connection running out.
    EXPECT_LT(took, 1500ms);
  }
  {
    std::lock_guard lock(mu);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(seen.empty()) << seen.front();
  }

  // Plain chunked framing still carries a body and keeps the connection.
  int fd = connectTo(s.Addr());
  // Two requests in one send: the second is served only if the first body ends exactly after its
  // zero chunk. "Chunked" with a capital checks that letter case is ignored, and the final
  // "Connection: close" lets readToClose return without waiting for the header limit.
  std::string req =
      "POST /plain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nde";
  tarnel::testing::SendSome(fd, req.data(), req.size());
  auto [text, took] = readToClose(fd);
  tarnel::testing::CloseSocket(fd);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 ")) << text;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/plain abc", "/next de"}));
}

// The header time-out also bounds each stall of a body: a client that stops
// sending holds neither the connection nor the handler.
TEST(HttpServer, ABodyThatStallsIsCut) {
  std::atomic<bool> failed{false};
  // BodyStall is left at 0, so stall() falls back to the 300 ms HeaderTimeout.
  HttpServer s([&](Request& r) { return readAway(r, failed); }, {.HeaderTimeout = 300ms});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  int fd = connectTo(s.Addr());
  // 10 of 100 bytes: the first read succeeds and a later one stalls.
  std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789";
  tarnel::testing::SendSome(fd, req.data(), req.size());
  auto [text, took] = readToClose(fd);
  tarnel::testing::CloseSocket(fd);
  // The cut reaches the client a moment before the handler sees its error.
  EXPECT_TRUE(tarnel::testing::eventually([&] { return failed.load(); })) << text;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3000ms);
}

TEST(HttpServer, ConnectionsPastTheLimitAreRefused) {
  HttpServer s(
      [](Request&) {
        return Response{200, "text/plain", "ok"};
      },
      {.HeaderTimeout = 5s, .MaxConnections = 2});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  // Silent connections hold slots too: they count from acceptance, not from their first request.
  // MaxUntrusted is 0, so neither is evicted for a newcomer.
  int held[2] = {connectTo(s.Addr()), connectTo(s.Addr())};
  std::this_thread::sleep_for(100ms);  // both accepted
  int extra = connectTo(s.Addr());
  auto [text, took] = readToClose(extra);
  tarnel::testing::CloseSocket(extra);
  EXPECT_EQ(text, "");
  EXPECT_LT(took, 3000ms);  // refused, not left to the header timeout of 5 s

  // The slot is free once the server has seen the connection close; until
  // then a new one is refused as the extra one was.
  tarnel::testing::CloseSocket(held[0]);
  std::string ok;
  EXPECT_TRUE(tarnel::testing::eventually([&] {
    int fd = connectTo(s.Addr());
    // Asks for the close, since a kept connection would hold readToClose until the 5 s header
    // limit.
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    tarnel::testing::SendSome(fd, req.data(), req.size());
    ok = readToClose(fd).first;
    tarnel::testing::CloseSocket(fd);
    return ok.starts_with("HTTP/1.1 200 ");
  })) << ok;
  tarnel::testing::CloseSocket(held[1]);
}

// Headers and bodies past their caps are refused with the status that says
// so; a chunked body that runs past its cap fails the handler's read.
TEST(HttpServer, HeadersAndBodiesPastTheirCapsAreRefused) {
  std::atomic<int> handled{0};
  std::atomic<bool> read_failed{false};
  HttpServer s(
      [&](Request& r) {
        ++handled;
        return readAway(r, read_failed);
      },
      {.HeaderTimeout = 5s, .MaxHeaderBytes = 2048, .MaxBodyBytes = 100});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  // C8 is hexadecimal for 200, twice the body cap. A chunked body announces no total length, so
  // the excess shows only while the handler reads.
  std::string big_chunk = "C8\r\n" + std::string(200, 'c') + "\r\n0\r\n\r\n";
  // The 101 and 100 byte rows sit on both sides of the cap, which refuses only lengths above it.
  // The chunked row still gets 200: the handler is already running when its read fails, and its
  // answer goes out before the connection closes.
  struct Case {
    std::string request, status;
    bool handler, failed_read;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(4096, 'h') + "\r\n\r\n", "400", false, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'), "413", false,
       false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunk, "200", true, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
           std::string(100, 'b'),
       "200", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    handled = 0;
    read_failed = false;
    int fd = connectTo(s.Addr());
    tarnel::testing::SendSome(fd, c.request.data(), c.request.size());
    auto [text, took] = readToClose(fd);
    tarnel::testing::CloseSocket(fd);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 " + c.status + " ")) << text;
    // Safe to compare here because the handler, if it ran, returned before the answer was written.
    EXPECT_EQ(handled > 0, c.handler);
    EXPECT_EQ(read_failed.load(), c.failed_read);
  }
}

// A body that never stalls for long may still not take forever.
TEST(HttpServer, ABodyThatTricklesPastItsWholeDeadlineIsCut) {
  std::atomic<bool> failed{false};
  // A byte every 50 ms never reaches the 5 s stall limit, and 1000 of them would take about 50 s,
  // so only the 600 ms BodyTimeout can end the request this early.
  HttpServer s([&](Request& r) { return readAway(r, failed); },
               {.HeaderTimeout = 5s, .BodyStall = 5s, .BodyTimeout = 600ms});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  int fd = connectTo(s.Addr());
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  tarnel::testing::SendSome(fd, head.data(), head.size());
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop && tarnel::testing::SendSome(fd, "x", 1) == 1) std::this_thread::sleep_for(50ms);
  });
  auto [text, took] = readToClose(fd);
  stop = true;
  // Joined before the socket is closed, so the thread cannot send on a descriptor that is no
  // longer its own.
  drip.join();
  tarnel::testing::CloseSocket(fd);
  EXPECT_TRUE(tarnel::testing::eventually([&] { return failed.load(); })) << text;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 4000ms);
}

// An answer written as it goes reaches the client piece by piece, and the
// stop ends it.
TEST(HttpServer, AStreamedAnswerGoesOutAsWrittenUntilTheStop) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  HttpServer s(
      [&](Request&) {
        Response r{200, "text/event-stream", ""};
        r.Headers = {{"Cache-Control", "no-store"}};
        // Called after the handler has returned, once the header is written, so it may refer only
        // to things that outlive the handler, such as the test's own locals.
        r.Stream = [&](StreamWriter& w) {
          w.Write("first\n");
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stopping; });
        };
        return r;
      },
      {.ShutdownGrace = 0ms});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  s.Serve();
  int fd = connectTo(s.Addr());
  std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  tarnel::testing::SendSome(fd, req.data(), req.size());
  std::string got;
  char buf[1024];
  // Header and first piece may come in separate receives. Getting the piece while the stream
  // function is still waiting shows that it was not held back until the end.
  while (got.find("first\n") == std::string::npos) {
    long n = tarnel::testing::RecvSome(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  // The length of a stream is unknown when its header goes out; the closing connection marks its
  // end.
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  {
    std::lock_guard lock(mu);
    // Must come before Shutdown: cutting the socket does not wake a stream function that waits on
    // a condition variable, and Shutdown waits for it without limit.
    stopping = true;
  }
  cv.notify_all();
  s.Shutdown();
  auto [rest, took] = readToClose(fd);
  tarnel::testing::CloseSocket(fd);
  EXPECT_EQ(rest, "");
}

TEST(HttpServer, SplitHostPortAsGoDoes) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  // An empty host or port is accepted as long as the colon is there. "::1" splits at its last
  // colon, leaving ":" as the host, which is refused for the colon it still contains.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:631", "127.0.0.1", "631", true},
                                         {"[::1]:631", "::1", "631", true},
                                         {"localhost:", "localhost", "", true},
                                         {":0", "", "0", true},
                                         {"localhost", "", "", false},
                                         {"::1", "", "", false},
                                         {"[::1]", "", "", false},
                                         {"[::1", "", "", false}}) {
    auto r = SplitHostPort(c.in);
    // ASSERT and not EXPECT, so that a failed result is never dereferenced below.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace tarnel::net::web
