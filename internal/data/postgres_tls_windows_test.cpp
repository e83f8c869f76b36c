// PostgreSQL over TLS from the Windows build: libpq over its own OpenSSL,
// against a real server on loopback that takes TLS connections alone
// (scripts/test-windows starts it: tests/support/windows/pg_tls_peer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/data/sql.hpp"

namespace tarnel::data {
namespace {

struct Peer {
  int port = 0;
  std::string ca;        // the server's CA, as a Windows path
  std::string other_ca;  // a CA that signed nothing of the server's
};

std::optional<Peer> peer() {
  const char* port = std::getenv("TARNEL_TEST_PG_TLS_PORT");
  const char* ca = std::getenv("TARNEL_TEST_PG_TLS_CA");
  const char* other = std::getenv("TARNEL_TEST_PG_TLS_OTHER_CA");
  if (!port || !ca || !other || !*port || !*ca || !*other) return std::nullopt;
  return Peer{std::atoi(port), ca, other};
}

// CI starts the server: there a missing one is a failure, elsewhere a skip.
bool required() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

#define NEED_PEER(p)                                                                            \
  auto p = peer();                                                                              \
  if (!p && required()) FAIL() << "no PostgreSQL over TLS named by TARNEL_TEST_PG_TLS_* in CI"; \
  if (!p)                                                                                       \
  GTEST_SKIP() << "no PostgreSQL over TLS named by TARNEL_TEST_PG_TLS_* (scripts/test-windows starts one)"

config::DataConnection postgres(const std::string& host, int port, std::string options) {
  config::DataConnection c;
  c.ID = "pg";
  c.Kind = "postgres";
  c.Host = host;
  c.Port = port;
  c.Database = "ventas";
  c.User = "lector";
  c.Options = std::move(options);
  return c;
}

constexpr const char* kPassword = "clave secreta";
constexpr const char* kOwnSession =
    "SELECT ssl, version, current_user FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

TEST(PostgresTls, EveryModeThatAsksForTlsGetsIt) {
  NEED_PEER(p);
  struct Case {
    std::string host, options;
  } cases[] = {
      {"127.0.0.1", "sslmode=require"},
      {"127.0.0.1", "sslmode=verify-ca&sslrootcert=" + p->ca},
      {"localhost", "sslmode=verify-full&sslrootcert=" + p->ca},
      // The default (prefer) takes TLS when the server offers it.
      {"127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.options);
    auto r = Query(Background(), postgres(c.host, p->port, c.options), kPassword, kOwnSession,
                   nlohmann::json::object(), {});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Rows.size(), 1u);
    EXPECT_EQ(r->Rows[0][0], Value(true));
    ASSERT_TRUE(std::holds_alternative<std::string>(r->Rows[0][1]));
    EXPECT_TRUE(std::get<std::string>(r->Rows[0][1]).starts_with("TLSv1.")) << r->Rows[0][1];
    EXPECT_EQ(r->Rows[0][2], Value(std::string("lector")));
  }
}

TEST(PostgresTls, TheServerRefusesTheClearAndAnUntrustedCertificateIsRefused) {
  NEED_PEER(p);
  auto clear = Query(Background(), postgres("127.0.0.1", p->port, "sslmode=disable"), kPassword, "SELECT 1",
                     nlohmann::json::object(), {});
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().Text().find("no encryption"), std::string::npos) << clear.error().Text();

  for (const std::string mode : {"verify-ca", "verify-full"}) {
    SCOPED_TRACE(mode);
    auto r =
        Query(Background(), postgres("localhost", p->port, "sslmode=" + mode + "&sslrootcert=" + p->other_ca),
              kPassword, "SELECT 1", nlohmann::json::object(), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace tarnel::data
