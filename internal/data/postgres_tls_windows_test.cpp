// The Windows build's libpq has no TLS: a PostgreSQL connection that asks for
// it must fail with words that say so, and must not reach the server at all
// (never a fallback to the clear).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>

#include "internal/data/sql.hpp"

namespace tarnel::data {
namespace {

// A loopback listener that only tells whether someone connected.
class Listener {
 public:
  Listener() {
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s_, 4), 0);
    int len = sizeof a;
    EXPECT_EQ(::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    u_long nonblocking = 1;
    ::ioctlsocket(s_, FIONBIO, &nonblocking);
  }
  ~Listener() {
    Close();
    WSACleanup();
  }
  int Port() const { return port_; }
  bool Connected() {
    SOCKET c = ::accept(s_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return false;
    ::closesocket(c);
    return true;
  }
  void Close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
};

config::DataConnection postgres(int port, std::string options) {
  config::DataConnection c;
  c.ID = "pg";
  c.Kind = "postgres";
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Database = "ventas";
  c.User = "lector";
  c.Options = std::move(options);
  return c;
}

TEST(PostgresTls, AConnectionThatAsksForTlsIsRefusedBeforeItConnects) {
  for (const std::string mode : {"require", "verify-ca", "verify-full"}) {
    SCOPED_TRACE(mode);
    Listener server;
    auto r = Query(Background(), postgres(server.Port(), "sslmode=" + mode), "secreto", "SELECT 1",
                   nlohmann::json::object(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "postgres: TLS to PostgreSQL is not available in this build (sslmode=" +
                                    mode + "); nothing was sent");
    EXPECT_FALSE(server.Connected()) << "the server was reached";
  }
}

TEST(PostgresTls, TheEnvironmentsModeCountsToo) {
  Listener server;
  ASSERT_EQ(_putenv_s("PGSSLMODE", "verify-full"), 0);
  auto r =
      Query(Background(), postgres(server.Port(), ""), "secreto", "SELECT 1", nlohmann::json::object(), {});
  ASSERT_EQ(_putenv_s("PGSSLMODE", ""), 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("TLS to PostgreSQL is not available in this build"), std::string::npos)
      << r.error().Text();
  EXPECT_FALSE(server.Connected());
}

TEST(PostgresTls, WithoutTlsTheConnectionIsTried) {
  Listener closed;
  int port = closed.Port();
  closed.Close();
  auto r = Query(Background(), postgres(port, "sslmode=disable"), "secreto", "SELECT 1",
                 nlohmann::json::object(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("TLS"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace tarnel::data
