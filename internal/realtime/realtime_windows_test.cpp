// wss:// on Windows against a TLS peer on loopback (tests/support/windows/
// wss_peer.py, started by scripts/test-windows with a certificate for
// "localhost" from a CA of its own): the peer is trusted only through that CA
// and only under its own name.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/realtime/realtime.hpp"

namespace tarnel::realtime {
namespace {

using namespace std::chrono_literals;

struct Peer {
  std::string port;
  std::string ca;  // the CA's PEM file, as a Windows path
};

std::optional<Peer> peer() {
  const char* port = std::getenv("TARNEL_TEST_WSS_PORT");
  const char* ca = std::getenv("TARNEL_TEST_WSS_CA");
  if (port == nullptr || ca == nullptr || *port == '\0' || *ca == '\0') return std::nullopt;
  return Peer{port, ca};
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#define NEED_PEER(p)                                                                  \
  auto p = peer();                                                                    \
  if (!p)                                                                             \
  GTEST_SKIP() << "no TLS peer named by TARNEL_TEST_WSS_PORT and TARNEL_TEST_WSS_CA " \
                  "(scripts/test-windows starts one)"

TEST(DialTLSWindows, TalksToAPeerTheGivenCATrusts) {
  NEED_PEER(p);
  DialOptions opt;
  opt.CAFile = p->ca;
  auto conn = DialWebSocket(Background(), "wss://localhost:" + p->port + "/app/key?protocol=7", opt);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto first = (*conn)->Read(Background(), 10s);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_NE(first->find("pusher:connection_established"), std::string::npos) << *first;

  // Messages both ways, of every length encoding (7, 16 and 64 bits) and
  // larger than a TLS record.
  for (const std::string& text : {std::string(R"({"event":"pusher:ping","data":{}})"), std::string(126, 'a'),
                                  std::string(40000, 'x'), std::string(70000, 'z')}) {
    Error w = (*conn)->Write(Background(), text, 10s);
    ASSERT_FALSE(w) << w.Text();
    auto back = (*conn)->Read(Background(), 10s);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, text);
  }

  // A read limit below the message fails the read.
  (*conn)->SetReadLimit(100);
  ASSERT_FALSE((*conn)->Write(Background(), std::string(200, 'y'), 10s));
  EXPECT_FALSE((*conn)->Read(Background(), 10s));
  (*conn)->Close(1000, "bye");
}

TEST(DialTLSWindows, RefusesAPeerItCannotCheck) {
  NEED_PEER(p);
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
  } cases[] = {
      // The system's store does not hold the test CA.
      {"untrusted", "wss://localhost:" + p->port + "/app/key", ""},
      // Trusted CA, but the certificate does not name this host.
      {"other name", "wss://127.0.0.1:" + p->port + "/app/key", p->ca},
  };
  for (const auto& c : cases) {
    // Wine's Schannel takes any chain it is shown when no CA file is named
    // (real Windows checks it against the system's store).
    if (c.ca.empty() && underWine()) continue;
    DialOptions opt;
    opt.CAFile = c.ca;
    auto conn = DialWebSocket(Background(), c.url, opt);
    EXPECT_FALSE(conn) << c.name;
  }
}

TEST(DialTLSWindows, AReadEndsWithItsDeadlineOrContext) {
  NEED_PEER(p);
  DialOptions opt;
  opt.CAFile = p->ca;
  auto conn = DialWebSocket(Background(), "wss://localhost:" + p->port + "/app/key", opt);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Read(Background(), 10s));  // connection_established

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*conn)->Read(Background(), 300ms));
  auto ctx = WithDeadline(Background(), std::chrono::steady_clock::now() + 300ms);
  EXPECT_FALSE((*conn)->Read(ctx.ctx, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tarnel::realtime
