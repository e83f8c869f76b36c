#include "internal/data/sql.hpp"

#include "internal/data/guard.hpp"
#include "tests/support/tempdir.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::data {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SqlBind, PlaceholdersPerKind) {
  json params = {{"id", 7}, {"name", "ana"}, {"Fecha", "2024-01-01"}};
  Bound pg =
      Bind("postgres", "SELECT * FROM t WHERE a = :id AND b = :id::int AND c = ':id' AND d = :fecha", params);
  EXPECT_EQ(pg.Text, "SELECT * FROM t WHERE a = $1 AND b = $2::int AND c = ':id' AND d = $3");
  ASSERT_EQ(pg.Args.size(), 3u);
  EXPECT_EQ(pg.Args[0], 7);
  EXPECT_EQ(pg.Args[1], 7);
  EXPECT_TRUE(pg.Args[2].is_null());  // names match with case

  Bound my = Bind("mysql", "SELECT `:id`, :name, \":id\" FROM t WHERE x = :id # :name\n", params);
  EXPECT_EQ(my.Text, "SELECT `:id`, ?, \":id\" FROM t WHERE x = ? # :name\n");
  EXPECT_EQ(my.Args, (std::vector<json>{"ana", 7}));

  Bound ms = Bind("sqlserver", "SELECT [:id] FROM t WHERE x = :id -- :name", params);
  EXPECT_EQ(ms.Text, "SELECT [:id] FROM t WHERE x = ? -- :name");
  EXPECT_EQ(ms.Args.size(), 1u);

  Bound f = Bind("file", "SELECT ':x', a[1:2], 10:30, :_n1 FROM data", json::object());
  EXPECT_EQ(f.Text, "SELECT ':x', a[1:2], 10:30, ? FROM data");
  EXPECT_EQ(f.Args.size(), 1u);
  EXPECT_EQ(Bind("postgres", "SELECT $$ :x $$, :x", {{"x", 1}}).Text, "SELECT $$ :x $$, $1");
}

// A placeholder never joins a neighbour into another token: "$q" and "$1"
// side by side would open a dollar quote on PostgreSQL.
TEST(SqlBind, PlaceholdersStandApart) {
  json params = {{"p", 1}};
  EXPECT_EQ(Bind("postgres", "SELECT a:p, :p$x, :p", params).Text, "SELECT a $1, $2 $x, $3");
  EXPECT_EQ(Bind("mysql", "SELECT a:p", params).Text, "SELECT a ?");
  EXPECT_EQ(Bind("postgres", "SELECT 1 -- :p\n", params).Text, "SELECT 1 -- :p\n");
  // The text the guard would refuse stays as it is.
  EXPECT_EQ(Bind("mysql", "SELECT ':p\\' , :p", params).Text, "SELECT ':p\\' , :p");
  EXPECT_NE(Refuse("SELECT $q:p, ' $q$, pg_sleep(1) --'", Dialect::PostgreSQL), "");
}

config::DataConnection conn(std::string kind) {
  config::DataConnection c;
  c.ID = "c1";
  c.Kind = std::move(kind);
  c.Host = "db.local";
  c.Database = "ventas";
  c.User = "lector";
  return c;
}

TEST(SqlDSN, TextsPerKind) {
  auto my = conn("mysql");
  my.Options = "?&tls=true";
  auto src = DSN(my, "p@ss/w:rd");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Client, Client::MySQL);
  EXPECT_EQ(src->Text,
            "mysql://lector:p%40ss%2Fw%3Ard@db.local:3306/"
            "ventas?parseTime=true&timeout=10s&readTimeout=600s&tls=true");

  auto pg = conn("postgres");
  pg.Port = 6543;
  pg.Options = "application_name=otra sslmode=require; statement_timeout=5s";
  src = DSN(pg, "sec ret");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Client, Client::PostgreSQL);
  EXPECT_EQ(
      src->Text,
      "postgresql://lector:sec%20ret@db.local:6543/ventas?application_name=otra&client_encoding=UTF8&"
      "connect_timeout=10&options=-c%20default_transaction_read_only%3Don%20-c%20statement_timeout%3D5s&"
      "sslmode=require");

  auto ms = conn("sqlserver");
  ms.Options = "Encrypt=no";
  src = DSN(ms, "a};PWD=x");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Client, Client::SQLServer);
#ifdef _WIN32
  // The system's own driver, with the port after the host.
  EXPECT_EQ(src->Text,
            "DRIVER={SQL Server};SERVER={db.local,1433};DATABASE={ventas};UID={lector};PWD={a}};PWD=x};"
            "APP={MORVIK Tarnel Local};Encrypt={no};");
#else
  EXPECT_EQ(src->Text,
            "DRIVER={FreeTDS};SERVER={db.local};PORT={1433};ClientCharset={UTF-8};TDS_Version={7.4};DATABASE="
            "{ventas};UID={lector};"
            "PWD={a}};PWD=x};APP={MORVIK Tarnel Local};Encrypt={no};");
#endif
  ms.Options = "x{=1";
  EXPECT_FALSE(DSN(ms, ""));

  src = DSN(conn("file"), "ignored");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Client, Client::SQLite);
  EXPECT_EQ(src->Text, ":memory:");

  auto api = DSN(conn("api"), "");
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().Text(), "tipo de conexión desconocido «api»");
}

TEST(SqlDSN, Options) {
  auto o = options("a=1&b = 2;c=3 d=x=y sinvalor &a=4");
  // "b = 2" is three pieces, of which only "=" holds a "=".
  EXPECT_EQ(o, (std::map<std::string, std::string>{{"", ""}, {"a", "4"}, {"c", "3"}, {"d", "x=y"}}));
  EXPECT_TRUE(options("").empty());
}

TEST(SqlPlain, Values) {
  EXPECT_TRUE(plain(std::monostate{}).is_null());
  EXPECT_EQ(plain(true), true);
  EXPECT_EQ(plain(int64_t{-5}), -5);
  EXPECT_EQ(plain(1.25), 1.25);
  EXPECT_EQ(plain(1.1f), 1.1);
  EXPECT_EQ(plain(std::string("ñ")), "ñ");
  EXPECT_EQ(plain(Bytes{"12.50"}), "12.50");
  // 2024-05-01T00:00:00Z
  EXPECT_EQ(plain(DateTime{1714521600, 0}), "2024-05-01T00:00:00Z");
  EXPECT_EQ(plain(DateTime{1714521600, 120}), "2024-05-01T02:00:00+02:00");
  EXPECT_EQ(plain(DateTime{1714521600, -210}), "2024-04-30T20:30:00-03:30");
  EXPECT_EQ(plain(DateTime{-62135596800, 0}), "0001-01-01T00:00:00Z");
}

TEST(SqlPlain, JSONTextIsTheJSONValuesDump) {
  const std::vector<Value> values = {nullptr,
                                     true,
                                     false,
                                     int64_t{0},
                                     int64_t{-9223372036854775807 - 1},
                                     int64_t{9007199254740993},
                                     1.0,
                                     -0.0,
                                     1.1,
                                     1e300,
                                     std::nan(""),
                                     std::numeric_limits<double>::infinity(),
                                     std::string(),
                                     std::string("plain text 12.50"),
                                     std::string("quote \" and \\ backslash"),
                                     std::string("tab\tnew\nline\x01"),
                                     std::string("ñandú €"),
                                     std::string("bad \xff\xfe bytes"),
                                     std::string("del \x7f")};
  std::vector<Value> all = values;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    all.push_back(d);
    all.push_back(static_cast<double>(static_cast<int64_t>(bits % 2000001) - 1000000) / 100.0);
  }
  for (const Value& v : all) {
    std::string out = "[";
    AppendJSON(out, v);
    EXPECT_EQ(out, "[" + ToJson(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << v;
  }
}

TEST(SqlFriendly, Texts) {
  EXPECT_FALSE(friendly(Error{}));
  Error late = friendly(Errorf("postgres: %w", ErrDeadlineExceeded));
  EXPECT_EQ(late.Text(), "la consulta ha tardado demasiado");
  EXPECT_TRUE(Is(late, ErrDeadlineExceeded));
  for (const char* t : {"postgres: FATAL: password authentication failed for user \"x\"",
                        "Error 1045 (28000): Access denied for user 'x'@'127.0.0.1' (using password: YES)",
                        "sqlserver: connect: [28000] Login failed for user 'x'."}) {
    EXPECT_EQ(friendly(NewError(t)).Text(), "la base de datos ha rechazado el usuario o la contraseña") << t;
  }
  for (const char* t : {"postgres: connection to server at \"127.0.0.1\", port 1 failed: Connection refused",
                        "Error 2005 (HY000): Unknown server host 'nohay' (-2)",
                        "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (115)",
                        "postgres: could not translate host name \"nohay\" to address"}) {
    EXPECT_EQ(friendly(NewError(t)).Text(),
              std::string("el servidor no es accesible desde este equipo: ") + t);
  }
  Error other = NewError("ERROR: relation \"x\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(friendly(other), other);
}

#ifndef _WIN32
// A loopback port that accepts connections and never says a word, counting
// them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(SqlQuery, RefusedStatementsOpenNoConnection) {
  SilentServer server;
  for (const char* kind : {"postgres", "mysql", "sqlserver"}) {
    auto c = conn(kind);
    c.Host = "127.0.0.1";
    c.Port = server.port();
    c.Tables = {"ventas"};
    auto r = Query(Background(), c, "pw", "SELECT 1; SELECT pg_sleep(1)", json::object(), {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrOnlySelect));
    EXPECT_EQ(r.error().Text(),
              "solo se admite un SELECT: una sola sentencia: sin «;» dentro de la consulta");
    r = Query(Background(), c, "pw", "", json::object(), {});
    EXPECT_EQ(r.error().Text(), "solo se admite un SELECT: la consulta está vacía");
    r = Query(Background(), c, "pw", "SELECT * FROM ventas, secretos", json::object(), {});
    EXPECT_EQ(r.error().Text(), "la tabla «secretos» no está entre las que permite esta conexión");
    Affected w = Exec(Background(), c, "pw", "DROP TABLE ventas", json::object(), {});
    EXPECT_EQ(w.Err.Text(), "solo se admite un INSERT, UPDATE, DELETE o MERGE");
    w = Exec(Background(), c, "pw", "UPDATE secretos SET a = 1", json::object(), {});
    EXPECT_EQ(w.Err.Text(), "la tabla «secretos» no está entre las que permite esta conexión");
  }
  EXPECT_EQ(server.accepted(), 0);
  auto r = Query(Background(), conn("api"), "", "SELECT 1", json::object(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tipo de conexión desconocido «api»");
  Affected w = Exec(Background(), conn("file"), "", "INSERT INTO data VALUES (1)", json::object(), {});
  EXPECT_EQ(
      w.Err.Text(),
      "en una conexión de archivo la escritura es «añadir fila» o «actualizar por clave», no una sentencia");
}

// A server that accepts but never answers, or a port where nobody listens:
// the test ends with the deadline or unreachable text, in time.
TEST(SqlTest, UnreachableAndSilentServers) {
  SilentServer silent;
  const int closed = closedPort();
  for (const char* kind : {"postgres", "mysql", "sqlserver"}) {
    auto c = conn(kind);
    c.Host = "127.0.0.1";
    c.Port = closed;
    auto start = std::chrono::steady_clock::now();
    Error e = data::Test(Background(), c, "pw");
    ASSERT_TRUE(e) << kind;
    EXPECT_TRUE(e.Text().starts_with("el servidor no es accesible desde este equipo: "))
        << kind << ": " << e.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5)) << kind;

    c.Port = silent.port();
    auto [ctx, cancel] = WithTimeout(Background(), seconds(2));
    start = std::chrono::steady_clock::now();
    e = data::Test(ctx, c, "pw");
    cancel();
    ASSERT_TRUE(e) << kind;
    EXPECT_TRUE(e.Text() == "la consulta ha tardado demasiado" ||
                e.Text().starts_with("el servidor no es accesible desde este equipo: "))
        << kind << ": " << e.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10))
        << kind;  // the context's 2 s, not the driver's
  }
  EXPECT_GE(silent.accepted(), 2);
}

#endif  // _WIN32

class SqlFile : public ::testing::Test {
 protected:
  config::DataConnection csv(const std::string& text) {
    std::ofstream(tmp_ / "ventas.csv", std::ios::binary) << text;
    config::DataConnection c;
    c.Kind = "file";
    c.Database = tmp_.Utf8("ventas.csv");
    return c;
  }
  const ::tarnel::testing::TempDir tmp_{"tarnel-sql-file"};
};

TEST_F(SqlFile, QueryIsCappedAndReadOnly) {
  std::string text = "Nombre,Importe\n";
  for (int i = 1; i <= 30; ++i) text += "n" + std::to_string(i) + "," + std::to_string(i * 10) + "\n";
  auto c = csv(text);
  auto r =
      Query(Background(), c, "", "SELECT Nombre, Importe FROM data WHERE Importe = :imp", {{"imp", 120}}, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"Nombre", "Importe"}));
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Rows[0], (Row{"n12", "120"}));

  r = Query(Background(), c, "", "SELECT * FROM data", json::object(), Limits{30, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rows.size(), 30u);
  EXPECT_FALSE(r->Truncated);
  r = Query(Background(), c, "", "SELECT * FROM data", json::object(), Limits{29, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rows.size(), 29u);
  EXPECT_TRUE(r->Truncated);

  // The guard lets a WITH through; query_only stops what it would write.
  r = Query(Background(), c, "", "WITH x AS (SELECT 1) SELECT * FROM data WHERE Nombre = :n", {{"n", "n3"}},
            {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rows.size(), 1u);

  EXPECT_FALSE(data::Test(Background(), c, ""));
  c.Database = tmp_.Utf8("no-esta.csv");
  Error e = data::Test(Background(), c, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "el archivo ya no está en «" + c.Database + "»");
}

// What one statement may build on a data file is bounded by SQLite itself,
// whatever call builds it; every value the file holds stays readable.
TEST_F(SqlFile, NoValueOutgrowsWhatTheFileCouldHold) {
  const std::string big(3u << 20, 'x');
  auto c = csv("a,b\n" + big + ",1\n");
  // What is checked is the size refusal: the default deadline is no bound on
  // how long a loaded machine (or Wine) takes to build these values.
  const Limits roomy{0, std::chrono::minutes(10)};
  auto r = Query(Background(), c, "", "SELECT length(a), b FROM data", json::object(), roomy);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows, (std::vector<Row>{{int64_t(3u << 20), "1"}}));
  for (const std::string& sql : std::vector<std::string>{
           "SELECT length(zeroblob(200000000))",
           "SELECT length(randomblob(200000000))",
           "SELECT length(replace(replace(hex(zeroblob(1000000)), '0', '0000000000'), '0', '0000000000'))",
           "SELECT length(group_concat(a)) FROM data, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION "
           "ALL "
           "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6)",
           "SELECT '" + std::string(2u << 20, 'y') + "' AS t",
       }) {
    SCOPED_TRACE(sql.substr(0, 60));
    auto refused = Query(Background(), c, "", sql, json::object(), roomy);
    ASSERT_FALSE(refused);
    const std::string why = refused.error().Text();
    EXPECT_TRUE(why.find("too big") != std::string::npos || why.find("too long") != std::string::npos) << why;
  }
  // printf stops writing at the limit, and gives null.
  r = Query(Background(), c, "", "SELECT length(printf('%.*c', 200000000, 'x'))", json::object(), roomy);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows, (std::vector<Row>{{nullptr}}));
}

TEST_F(SqlFile, DeadlineInterruptsTheQuery) {
  auto c = csv("a\n1\n");
  auto start = std::chrono::steady_clock::now();
  auto r =
      Query(Background(), c, "",
            "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r, data",
            json::object(), Limits{0, milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "la consulta ha tardado demasiado");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));  // the query alone never ends
}

}  // namespace
}  // namespace tarnel::data

namespace tarnel::data {
namespace {

// No SQL Server can run here: this runs only when the variables name one
// (TARNEL_TEST_SQLSERVER_HOST, _PORT, _USER, _PASSWORD, _DATABASE).
TEST(SqlServerOutside, ReadsWhenAServerIsNamed) {
  const char* host = std::getenv("TARNEL_TEST_SQLSERVER_HOST");
  if (!host || !*host) GTEST_SKIP() << "no SQL Server named by TARNEL_TEST_SQLSERVER_HOST";
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  config::DataConnection c;
  c.Kind = "sqlserver";
  c.Host = host;
  c.Port = std::atoi(env("TARNEL_TEST_SQLSERVER_PORT").c_str());
  c.User = env("TARNEL_TEST_SQLSERVER_USER");
  c.Database = env("TARNEL_TEST_SQLSERVER_DATABASE");
  const std::string password = env("TARNEL_TEST_SQLSERVER_PASSWORD");
  EXPECT_FALSE(data::Test(Background(), c, password));
  auto r = Query(Background(), c, password,
                 "SELECT 1 AS one, N'ñandú' AS t, CAST('2024-05-01' AS date) AS d, :p AS p, CAST(12.50 AS "
                 "decimal(10,2)) AS m",
                 {{"p", "x"}}, {});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Rows[0], (Row{1, "ñandú", "2024-05-01T00:00:00Z", "x", "12.50"}));
  Error e = data::Test(Background(), c, password + "-wrong");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "la base de datos ha rechazado el usuario o la contraseña");
}

}  // namespace
}  // namespace tarnel::data
