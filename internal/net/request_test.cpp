/*
 * Exercises Do and Connect over real sockets against a stub server started afresh in each test. A
 * test registers handlers, builds a request with the shared helper, runs it, and then compares
 * both the reply and, where framing matters, what the server recorded. This catches differences
 * between what was asked of libcurl and what went over the wire. The connection test speaks HTTP
 * by hand, playing the part of a caller with its own protocol.
 */
#include "internal/net/request.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "tests/support/tarnel/server.hpp"

namespace tarnel::net {
namespace {

// The proxy is set to "" rather than left unset, so the proxy variables of the machine running the
// tests cannot divert a request.
Request to(const stub::Server& srv, std::string method, std::string path) {
  Request r;
  r.Method = std::move(method);
  r.URL = srv.URL() + path;
  r.Proxy = "";
  return r;
}

// The rows tell an absent body from an empty one: DELETE without data shows no Content-Length,
// POST with "" shows "0". The JSON row's seven bytes give "7", and PUT with "raw" shows that no
// Content-Type is invented.
TEST(Request, EachMethodAndBodyGoesOutFramedAsGiven) {
  stub::Server srv;
  srv.Handle("*", "/x", [](const stub::Request&) { return stub::Response::Text(200, "ok"); });
  struct Case {
    const char* method;
    std::optional<std::string> data;
    HeaderPairs headers;
    const char* length;  // the Content-Length the server sees ("" none)
    const char* type;    // its Content-Type ("" none)
  };
  const Case cases[] = {
      {"GET", std::nullopt, {}, "", ""},
      {"DELETE", std::nullopt, {}, "", ""},
      {"POST", "", {}, "0", ""},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}}, "7", "application/json"},
      {"PUT", "raw", {}, "3", ""},
      {"PATCH", "p", {{"X-Empty", ""}}, "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.data.value_or("(none)"));
    Request r = to(srv, c.method, "/x");
    r.Headers = c.headers;
    // Data is only a view; the text belongs to the cases array, which outlives the request.
    if (c.data) r.Data = *c.data;
    Reply out = Do(Background(), r);
    ASSERT_EQ(out.Code, 0) << out.Reason;
    EXPECT_EQ(out.Status, 200);
    EXPECT_EQ(out.Body, "ok");
    EXPECT_EQ(stub::HeaderValue(out.Headers, "Content-Type"), "text/plain; charset=utf-8");
    // One server serves all the rows, so the last recorded request is this row's.
    auto seen = srv.Requests().back();
    EXPECT_EQ(seen.Method, c.method);
    EXPECT_EQ(seen.Body, c.data.value_or(""));
    EXPECT_EQ(seen.Header("Content-Length"), c.length);
    EXPECT_EQ(seen.Header("Content-Type"), c.type);
    EXPECT_FALSE(seen.HasHeader("Expect"));
    for (const auto& [k, v] : c.headers) {
      // Presence is checked apart from the value, since a dropped X-Empty could otherwise pass for
      // one sent empty.
      EXPECT_TRUE(seen.HasHeader(k)) << k;
      EXPECT_EQ(seen.Header(k), v);
    }
  }
}

TEST(Request, AMethodThatIsNotOneWordIsRefusedBeforeAnythingIsSent) {
  stub::Server srv;
  srv.Handle("*", "/x", [](const stub::Request&) { return stub::Response::Text(200, "ok"); });
  // One sample per rule: empty, text that would add a line of its own, a space, a digit, and 21
  // letters, one over the limit.
  for (const char* m : {"", "GET /y HTTP/1.1\r\nX:", "DE LETE", "POST2", "ABCDEFGHIJKLMNOPQRSTU"}) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(ValidMethod(m));
    Reply out = Do(Background(), to(srv, m, "/x"));
    EXPECT_TRUE(out.Finished);
    EXPECT_NE(out.Code, 0);
    EXPECT_FALSE(out.Reason.empty());
  }
  // The refusals must come from Do itself: the server accepts any method on /x and would have
  // recorded a request.
  EXPECT_EQ(srv.Requests().size(), 0u);
  EXPECT_TRUE(ValidMethod("PROPFIND"));
}

TEST(Request, AStreamOfUnknownLengthGoesChunkedAndItsFailureIsTold) {
  stub::Server srv;
  srv.Handle("POST", "/up", [](const stub::Request&) { return stub::Response::Text(201, ""); });
  // Large enough that the source has to be called repeatedly.
  std::string doc(300000, 'd');
  size_t at = 0;
  Request r = to(srv, "POST", "/up");
  r.Stream = [&](char* buf, size_t n) -> Result<size_t> {
    // Gives what fits or what is left. Once at reaches 300000, k is 0, and that ends the body.
    size_t k = std::min(n, doc.size() - at);
    std::copy_n(doc.data() + at, k, buf);
    at += k;
    return k;
  };
  Reply out = Do(Background(), r);
  ASSERT_EQ(out.Code, 0) << out.Reason;
  EXPECT_EQ(out.Status, 201);
  auto seen = srv.Requests().back();
  EXPECT_TRUE(seen.Chunked);
  EXPECT_EQ(seen.Body, doc);

  const Error broken = NewError("the disk went away");
  // Fails at the first piece. The caller must get this very error back, not just libcurl's abort
  // code.
  r.Stream = [&](char*, size_t) -> Result<size_t> { return Fail(broken); };
  out = Do(Background(), r);
  EXPECT_NE(out.Code, 0);
  EXPECT_EQ(out.ReadError, broken);
}

TEST(Request, RedirectsAreFollowedOnlyWhenAsked) {
  stub::Server srv;
  srv.Handle("GET", "/old", [&](const stub::Request&) {
    return stub::Response::Text(302, "").With("Location", srv.URL() + "/new");
  });
  srv.Handle("GET", "/new", [](const stub::Request&) { return stub::Response::Text(200, "here"); });
  Request r = to(srv, "GET", "/old");
  // With MaxRedirects at its default of 0 the 302 itself is the reply. The same request follows it
  // once a limit is set.
  Reply out = Do(Background(), r);
  EXPECT_EQ(out.Status, 302);
  r.MaxRedirects = 3;
  out = Do(Background(), r);
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(out.Body, "here");
}

TEST(Request, AnEmptyProxyIsDirectWhateverTheEnvironmentSays) {
  stub::Server srv;
  srv.Handle("GET", "/x", [](const stub::Request&) { return stub::Response::Text(200, "ok"); });
  // Nothing listens on this port, so a request that heeds the variable cannot succeed. That makes
  // the two readings of Proxy tell apart.
  std::string dead = "http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  Request r = to(srv, "GET", "/x");
  r.Limits.SharedCache = false;
  Reply direct = Do(Background(), r);
  r.Proxy.reset();  // libcurl's own reading: the dead proxy
  Reply via_env = Do(Background(), r);
  ::unsetenv("http_proxy");
  EXPECT_EQ(direct.Status, 200) << direct.Reason;
  EXPECT_NE(via_env.Code, 0);
  // No response arrived at all, so there is no status, as opposed to an error page from a proxy.
  EXPECT_EQ(via_env.Status, 0);
}

TEST(Request, ASinkThatStopsEndsTheTransferAndCookiesStayInTheirJar) {
  stub::Server srv;
  srv.Handle("GET", "/login", [](const stub::Request&) {
    return stub::Response::Text(200, std::string(100000, 'b')).With("Set-Cookie", "sid=42; Path=/");
  });
  srv.Handle("GET", "/page",
             [](const stub::Request& q) { return stub::Response::Text(200, q.Header("Cookie")); });
  CookieJar jar;
  Request r = to(srv, "GET", "/login");
  r.Cookies = &jar;
  size_t pieces = 0;
  Reply out = Do(Background(), r, [&](long status, std::string_view) {
    EXPECT_EQ(status, 200);
    // The count is 1 at the first call, so this is false at once and the transfer stops on its
    // first piece.
    return ++pieces < 1;
  });
  EXPECT_TRUE(out.Stopped);
  EXPECT_NE(out.Code, 0);
  r.URL = srv.URL() + "/page";
  // /page echoes the Cookie header it got. The cookie came with the headers, before the body was
  // cut short, so stopping must not lose it.
  EXPECT_EQ(Do(Background(), r).Body, "sid=42");
  r.Cookies = nullptr;
  // Without the jar the same request carries no cookie, which shows that none leaked into state
  // shared by all requests.
  EXPECT_EQ(Do(Background(), r).Body, "");
}

TEST(Connect, GivesAConnectionForTheCallersOwnProtocol) {
  stub::Server srv;
  srv.Handle("GET", "/raw", [](const stub::Request&) { return stub::Response::Text(200, "spoken"); });
  auto conn = Connect(Background(), {.URL = srv.URL() + "/", .Proxy = ""});
  ASSERT_TRUE(conn) << conn.error().Text();
  Connection& c = **conn;
  std::string req = "GET /raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A send may take part of the text or, on Again, none; n is then 0 and the same bytes are tried
  // again.
  for (size_t off = 0; off < req.size();) {
    size_t n = 0;
    ASSERT_NE(c.Send(req.data() + off, req.size() - off, &n), Connection::IO::Failed) << c.LastError();
    off += n;
  }
  std::string got;
  for (;;) {
    char buf[4096];
    size_t n = 0;
    auto io = c.Recv(buf, sizeof buf, &n);
    ASSERT_NE(io, Connection::IO::Failed) << c.LastError();
    // Done with nothing read is the peer's close. The request asks for "Connection: close", so the
    // loop can rely on it to end.
    if (io == Connection::IO::Done && n == 0) break;
    got.append(buf, n);
    if (io == Connection::IO::Again) {
      // Waits up to a second for more data instead of spinning. A timeout just leads to another
      // Recv.
      pollfd p{static_cast<int>(c.Socket()), POLLIN, 0};
      ::poll(&p, 1, 1000);
    }
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("spoken")) << got;

  // A closed port has to surface as an error from Connect, not as a Connection that fails on first
  // use.
  auto refused =
      Connect(Background(), {.URL = "http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort()) + "/"});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace tarnel::net
