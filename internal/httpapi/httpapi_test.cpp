/*
 * Checks the refusal rules, the turning of replies into rows, and whole fetches against a small
 * HTTP server on loopback. Refuse, project, projectRows and escapeSegment are called directly with
 * literal inputs. The Fetch and FetchMany tests each start their own FakeAPI, point a connection
 * at it with loginConn, and read its counters to learn how many requests really went out. The
 * server answers on its own thread, so its counters are atomic and its list of targets is kept
 * under a mutex. Error texts are compared word for word, so a changed message must be changed here
 * too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.hpp"
#include "internal/httpapi/httpapi.hpp"

namespace tarnel::httpapi {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A JSON API on loopback: a login route handing out numbered tokens, and
// resources that check them.
class FakeAPI {
 public:
  // Port 0 lets the system pick a free port, read back once the acceptor is bound. The acceptor
  // listens from its construction, so a client may connect before the thread reaches accept. The
  // thread starts in the body, not in the initialiser list, because serve uses members declared
  // after thread_.
  FakeAPI() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // accept blocks, so stop_ is set first and a throwaway connection then wakes it; in the other
  // order serve could go back to waiting. The error code overload keeps a failed connect from
  // throwing inside a destructor, and the join must end before the members serve uses are
  // destroyed.
  ~FakeAPI() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts requests of every kind, logins and unknown routes included.
  int hits() const { return hits_; }
  int logins() const { return logins_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Serves one connection at a time on a single thread, so the requests of a test are answered in
  // the order they are accepted.
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // Back to the loop condition: a set stop_ ends the thread, a failed accept is tried again.
      if (ec || stop_) continue;
      boost::beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) break;
        http::response<http::string_body> res = answer(req);
        res.version(req.version());
        // One exchange per connection: a kept-alive one would hold this
        // thread in a read when the server stops.
        res.keep_alive(false);
        // Writes the Content-Length from the body, so it has to come after the body is final and
        // before the write.
        res.prepare_payload();
        http::write(s, res, ec);
        break;
      }
    }
  }

  // Counts and records the request before choosing a route, so a test expecting zero hits also
  // notices requests that would end in 403 or 404.
  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    ++hits_;
    std::string target(req.target());
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    // 11 is Beast's number for HTTP/1.1; serve then overwrites it with the version of the request.
    auto reply = [](http::status st, std::string body) {
      http::response<http::string_body> r{st, 11};
      r.set(http::field::content_type, "application/json");
      r.body() = std::move(body);
      return r;
    };
    std::string auth(req[http::field::authorization]);
    if (target == "/login") {
      ++logins_;
      // Parsed with exceptions off: a malformed body gives a discarded value, which the condition
      // below tests before it looks up any member.
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      if (req[http::field::content_type] != "application/json" || body.is_discarded() ||
          body["usuario"] != "ana" || body["clave"] != "s3cret") {
        return reply(http::status::forbidden, R"({"error":"bad login"})");
      }
      // The token carries the login count, so the second login gives "tok-2" and "tok-1" stops
      // being the current one. Refused logins raise the count too.
      return reply(http::status::ok, R"({"auth":{"token":"tok-)" + std::to_string(logins_.load()) + R"("}})");
    }
    std::string current = "Bearer tok-" + std::to_string(logins_.load());
    if (target == "/api/once") {
      // The first token is "expired": only a fresh login gets through.
      if (auth != current || logins_ < 2) return reply(http::status::unauthorized, "{}");
      return reply(http::status::ok, R"([{"n":1}])");
    }
    // Answers 401 whatever the token, so a fresh login does not help.
    if (target == "/api/twice") return reply(http::status::unauthorized, "expired");
    // 500 characters, more than an error message quotes.
    if (target == "/api/err") return reply(http::status::internal_server_error, std::string(500, 'x'));
    if (target == "/api/basic") {
      if (auth != "Basic " + crypto::Base64Encode("ana:s3cret")) return reply(http::status::unauthorized, "");
      return reply(http::status::ok, R"([{"ok":true}])");
    }
    if (target == "/api/nested") {
      return reply(http::status::ok, R"({"data":{"items":[{"a":1.5,"b":{"c":true}}]}})");
    }
    // The target includes the query and is compared whole, so the query must arrive unchanged.
    if (target == "/api/three?x=1") return reply(http::status::ok, R"([{"v":1},{"v":2},{"v":3}])");
    if (target == "/api/two") return reply(http::status::ok, R"([{"v":1},{"v":2}])");
    // Each row echoes the target as received, which shows how the id was escaped. An id ending in
    // "-3" gives three rows and the others two, so a test can choose where a row cap falls.
    if (target.starts_with("/api/items/")) {
      int n = target.ends_with("-3") ? 3 : 2;
      std::string rows = "[";
      // The double braces make an object with the member "t", not a list; the comma goes before
      // every element but the first.
      for (int i = 0; i < n; ++i) rows += (i ? "," : "") + nlohmann::json{{"t", target}}.dump();
      return reply(http::status::ok, rows + "]");
    }
    return reply(http::status::not_found, "no such route");
  }

  // Declared before acceptor_, which is constructed from it: members are initialised in the order
  // of declaration.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::atomic<int> logins_{0};
  std::mutex mu_;
  std::vector<std::string> targets_;
};

// A connection that logs in with the names and credentials the server expects. The extra "//"
// after the base must vanish when a path is joined, since the server compares targets exactly. The
// login address lies outside the one allowed pattern, so logging in must not depend on the
// allow-list.
config::DataConnection loginConn(const FakeAPI& api) {
  config::DataConnection c;
  c.Kind = "api";
  c.BaseURL = api.base() + "//";
  c.User = "ana";
  c.Auth = config::DataAuth{"bearer_login", api.base() + "/login", "usuario", "clave", "auth.token"};
  c.Allow = {{"get", "/api/*"}};
  return c;
}

// The root is blank, so the reply itself has to be the list.
Call call(std::string path, std::vector<Column> cols = {{"v", ""}}) {
  return Call{"GET", std::move(path), "", std::move(cols)};
}

const std::string kBadMethod =
    "el método HTTP no es válido: debe ser una sola palabra de letras (GET, POST, PUT, PATCH, DELETE…)";

TEST(HTTPAPIRefuse, Rules) {
  // Methods are compared without regard to case, paths with it. "*" as a method admits any
  // well-formed one, while the blank third rule must not admit any of the refused cases.
  std::vector<config::AllowRule> allow = {{"get", "/api/v1/*"}, {"*", "/x/Exact"}, {"", "  "}};
  struct Case {
    std::string method, path;
    std::optional<std::string> want;
  };
  // The query is cut before matching, and "*" may stand for nothing: "/api/v1/" passes, but
  // "/api/v1" lacks the slash. The order of checks shows in "/api/v1/a\..\b", which holds both
  // ".." and a backslash and is reported for "..". For the method's length, 7 letters pass and 21
  // do not.
  std::vector<Case> cases = {
      {"GET", "/api/v1/a/b/c?q=/z", std::nullopt},
      {"get", "/api/v1/", std::nullopt},
      {"GET", "/api/v1", "«GET /api/v1» no está en la lista de permitidos de la conexión"},
      {"POST", "/api/v1/a", "«POST /api/v1/a» no está en la lista de permitidos de la conexión"},
      {"DELETE", "/x/Exact", std::nullopt},
      {"GET", "/x/exact", "«GET /x/exact» no está en la lista de permitidos de la conexión"},
      {" ", "/api/v1/a", "la operación no tiene método HTTP"},
      {"GET", "http://evil/api/v1/a", "la ruta debe ser relativa y empezar por «/»"},
      {"GET", "api/v1/a", "la ruta debe ser relativa y empezar por «/»"},
      {"GET", "//evil/api/v1/a", "la ruta no puede llevar esquema ni host"},
      {"GET", "/api/v1/../admin", "la ruta no puede contener «..»"},
      {"GET", "/api/v1/a\tb", "la ruta no puede contener caracteres de control"},
      {"GET", "/api/v1/%2e%2E/admin",
       "la ruta no puede contener «\\» ni puntos o barras codificados con «%»"},
      {"GET", "/api/v1/%2F/admin", "la ruta no puede contener «\\» ni puntos o barras codificados con «%»"},
      {"GET", "/api/v1/a\\..\\b", "la ruta no puede contener «..»"},
      {"GET", "/api/v1/a\\b", "la ruta no puede contener «\\» ni puntos o barras codificados con «%»"},
      // A rule for any method still takes only a method: never a second
      // request line, a blank or anything but letters.
      {"GET /admin HTTP/1.1\r\nHost: x\r\n\r\nGET", "/x/Exact", kBadMethod},
      {"DELETE /x", "/x/Exact", kBadMethod},
      {"G\tET", "/x/Exact", kBadMethod},
      {"GET1", "/x/Exact", kBadMethod},
      {"PATCH;", "/x/Exact", kBadMethod},
      {"Ñ", "/x/Exact", kBadMethod},
      {std::string(21, 'A'), "/x/Exact", kBadMethod},
      {"options", "/x/Exact", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Refuse(c.method, c.path, allow), c.want) << c.method << " " << c.path;
  // An empty list admits nothing and has its own message, so the user can tell it from a list that
  // lacks the call.
  EXPECT_EQ(Refuse("GET", "/anything", {}),
            "la conexión no tiene lista de permitidos: no se permite ninguna petición");
}

TEST(HTTPAPIProject, NestedRootAndCells) {
  Call c{"GET", "/", "data.items", {{"a", ""}, {"b", "B"}, {"missing.deep", ""}}};
  auto r = project(R"({"data":{"items":[{"a":1,"b":{"c":[1,2]}}, 7]}})", c, 0);
  ASSERT_TRUE(r) << r.error().Text();
  // A column without a name takes its field, dots included, and a field no element has still keeps
  // its column.
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"a", "B", "missing.deep"}));
  ASSERT_EQ(r->Rows.size(), 2u);
  // Numbers become doubles, so 1 is expected as 1.0; the object in "b" arrives as its JSON text.
  EXPECT_EQ(r->Rows[0], (data::Row{1.0, std::string(R"({"c":[1,2]})"), nullptr}));
  // The element 7 is not an object, so it has no fields, yet it still gives a full row of nulls.
  EXPECT_EQ(r->Rows[1], (data::Row{nullptr, nullptr, nullptr}));

  // A blank field asks for the whole element. For 3, which is no object, that is the text "null"
  // and not a null cell, hence the comparison with a string.
  auto whole = projectRows(R"([3,{"k":"v"}])", "", {{"", ""}});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[0][0], data::Value(std::string("null")));
  EXPECT_EQ((*whole)[1][0], data::Value(std::string(R"({"k":"v"})")));

  EXPECT_EQ(project("{}", Call{"GET", "/", "", {}}, 0).error().Text(),
            "la respuesta no es una lista en «(raíz)»");
  EXPECT_EQ(project(R"({"a":{}})", Call{"GET", "/", "a", {}}, 0).error().Text(),
            "la respuesta no es una lista en «a»");
  // Only the beginning is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(project("not json", c, 0).error().Text().starts_with("la respuesta no es JSON: "));
}

TEST(HTTPAPIProject, CapsDuplicatesAndTheRestOfTheReply) {
  Call c{"GET", "/", "d.items", {{"v", ""}}};
  struct Case {
    std::string body;
    int64_t cap;
    std::vector<data::Row> rows;
    bool truncated;
  };
  // With a cap of 2, three elements are cut and marked truncated, while exactly two are not, since
  // nothing was left out. Elements that are lists or plain text give a null row rather than being
  // dropped. In the last case neither "items" under "x" nor the one inside the element is the list
  // at the root.
  const std::vector<Case> cases = {
      {R"({"d":{"items":[{"v":1},{"v":2},{"v":3}]}})", 2, {{1.0}, {2.0}}, true},
      {R"({"d":{"items":[{"v":1},{"v":2}]}})", 2, {{1.0}, {2.0}}, false},
      {R"({"d":{"items":[{"v":1},[{"v":9}],"x",{"v":[1,{"a":2}]}]}})",
       0,
       {{1.0}, {nullptr}, {nullptr}, {std::string(R"([1,{"a":2}])")}},
       false},
      // The last member of a name counts, as in a parsed document.
      {R"({"d":{"items":[{"v":1}],"items":[{"v":2}]}})", 0, {{2.0}}, false},
      {R"({"d":{"items":[{"v":1}]},"d":{"items":[{"v":3}],"x":[[{"v":7}]]}})", 0, {{3.0}}, false},
      {R"({"x":{"items":[{"v":1}]},"d":{"y":[],"items":[{"v":4,"items":[{"v":5}]}]}})", 5, {{4.0}}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    auto r = project(k.body, c, k.cap);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Rows, k.rows);
    EXPECT_EQ(r->Truncated, k.truncated);
  }
  // A later "d" that is no object takes the place of the earlier one, so the list already found
  // must be forgotten.
  EXPECT_EQ(project(R"({"d":{"items":[{"v":1}]},"d":5})", c, 0).error().Text(),
            "la respuesta no es una lista en «d.items»");
  EXPECT_EQ(project(R"({"d":{"items":[{"v":1}],"items":{}}})", c, 0).error().Text(),
            "la respuesta no es una lista en «d.items»");
  // Past the cap the reply is still read whole: a broken tail is no JSON.
  auto broken = project(R"({"d":{"items":[{"v":1},{"v":2},{"v":)", c, 1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("la respuesta no es JSON: ")) << broken.error().Text();
  // Balanced brackets, so only the depth is at fault; the message is that of the depth check, not
  // the parser's.
  auto deep =
      project(R"({"d":{"items":[)" + std::string(400000, '[') + std::string(400000, ']') + "]}}", c, 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "la respuesta no es JSON: json: the document nests deeper than 64 levels");
}

TEST(HTTPAPIProject, EscapeSegment) {
  // The space, "/", "?", "%" and "@" are escaped, "é" as its two UTF-8 bytes. Dots are kept, so an
  // id of ".." comes through unchanged.
  EXPECT_EQ(escapeSegment("a/b?c d%.~$&+:=@é"), "a%2Fb%3Fc%20d%25.~$&+:=@%C3%A9");
}

TEST(HTTPAPIFetch, LoginRetriesOnceOn401) {
  FakeAPI api;
  auto conn = loginConn(api);
  auto r = Fetch(Background(), conn, "s3cret", call("/api/once", {{"n", ""}}), 0, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows, (std::vector<data::Row>{{1.0}}));
  EXPECT_EQ(api.logins(), 2);
  EXPECT_EQ(api.hits(), 4);  // login, 401, login, 200

  // The reply to the one retry becomes the error: a second 401 does not start a third login.
  auto twice = Fetch(Background(), conn, "s3cret", call("/api/twice"), 0, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "la API respondió 401: expired");

  // A refused login is reported as such, with its own status and body, apart from a refusal by the
  // resource.
  auto bad = Fetch(Background(), conn, "wrong", call("/api/once"), 0, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(el inicio de sesión respondió 403: {"error":"bad login"})");

  // A blank token path falls back to "token", which this server does not send at the top of its
  // reply.
  conn.Auth->TokenPath = "";
  auto notoken = Fetch(Background(), conn, "s3cret", call("/api/once"), 0, {});
  ASSERT_FALSE(notoken);
  EXPECT_EQ(notoken.error().Text(), "no se encontró el token en «token» de la respuesta de inicio de sesión");
}

TEST(HTTPAPIFetch, ErrorsCapsAndAuthKinds) {
  FakeAPI api;
  auto conn = loginConn(api);
  auto err = Fetch(Background(), conn, "s3cret", call("/api/err"), 0, {});
  ASSERT_FALSE(err);
  // Of the 500 characters in the body, 300 are quoted, followed by an ellipsis.
  EXPECT_EQ(err.error().Text(), "la API respondió 500: " + std::string(300, 'x') + "…");

  auto three = Fetch(Background(), conn, "s3cret", call("/api/three?x=1"), 2, {});
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(three->Rows.size(), 2u);
  EXPECT_TRUE(three->Truncated);
  auto two = Fetch(Background(), conn, "s3cret", call("/api/two"), 2, {});
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->Truncated);

  auto nested = Fetch(Background(), conn, "s3cret",
                      Call{"GET", "/api/nested", "data.items", {{"a", ""}, {"b", "B"}}}, 0, {});
  ASSERT_TRUE(nested) << nested.error().Text();
  EXPECT_EQ(nested->Columns, (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(nested->Rows, (std::vector<data::Row>{{1.5, std::string(R"({"c":true})")}}));

  // Only the kind is given; basic authentication takes the user and password from the connection
  // and needs no login fields.
  conn.Auth = config::DataAuth{"basic"};
  auto basic = Fetch(Background(), conn, "s3cret", call("/api/basic", {{"ok", ""}}), 0, {});
  ASSERT_TRUE(basic) << basic.error().Text();
  EXPECT_EQ(basic->Rows, (std::vector<data::Row>{{true}}));

  conn.Auth = config::DataAuth{"digest"};
  auto unknown = Fetch(Background(), conn, "s3cret", call("/api/basic"), 0, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(tipo de autenticación desconocido: "digest")");
}

TEST(HTTPAPIFetch, RefusalsMakeNoRequest) {
  FakeAPI api;
  auto conn = loginConn(api);
  // One path climbs out of the allowed folder, one has no rule, one hides its dots in percent
  // codes, and one names a host.
  for (std::string path : {"/api/../login", "/admin", "/api/%2e%2e/login", "http://127.0.0.1/api/x"}) {
    EXPECT_FALSE(Fetch(Background(), conn, "s3cret", call(path), 0, {})) << path;
    EXPECT_FALSE(FetchMany(Background(), conn, "s3cret", call(path), {"1"}, 0, {})) << path;
  }
  // A method that would write a request of its own, under a rule for any method.
  conn.Allow = {{"*", "/api/*"}};
  for (std::string method : {"GET /login HTTP/1.1\r\nHost: x\r\n\r\nGET", "GET\r\nX-A: 1\r\nY"}) {
    Call c = call("/api/two");
    c.Method = method;
    auto r = Fetch(Background(), conn, "s3cret", c, 0, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kBadMethod);
    EXPECT_FALSE(FetchMany(Background(), conn, "s3cret", c, {"1"}, 0, {}));
  }
  conn.Allow.clear();
  EXPECT_FALSE(FetchMany(Background(), conn, "s3cret", call("/api/items/{id}"), {"1"}, 0, {}));
  // Not even a login was made, so the call is checked before the connection authenticates.
  EXPECT_EQ(api.hits(), 0);
}

TEST(HTTPAPIFetchMany, IdsEscapedAndCapped) {
  FakeAPI api;
  auto conn = loginConn(api);
  Call c = call("/api/items/{id}", {{"t", ""}});
  auto r = FetchMany(Background(), conn, "s3cret", c, {"a/b", "c d"}, 0, {});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Rows.size(), 4u);
  // The slash of "a/b" became "%2F" and so stayed inside one segment. Each id gives two rows,
  // which puts the first row of the second id at index 2.
  EXPECT_EQ(r->Rows[0][0], data::Value(std::string("/api/items/a%2Fb")));
  EXPECT_EQ(r->Rows[2][0], data::Value(std::string("/api/items/c%20d")));
  // Both ids share a single login.
  EXPECT_EQ(api.logins(), 1);

  // The first id already fills the cap of 2, and the two ids left over make the result truncated.
  auto capped = FetchMany(Background(), conn, "s3cret", c, {"1", "2", "3"}, 2, {});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->Rows.size(), 2u);
  EXPECT_TRUE(capped->Truncated);

  // The first id gives 3 rows, below the cap of 5, so the second is called too and its 3 rows are
  // kept whole. That makes 6 rows with nothing left out: the cap does not cut inside an id's
  // reply.
  auto whole = FetchMany(Background(), conn, "s3cret", c, {"1-3", "2-3"}, 5, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Rows.size(), 6u);
  EXPECT_FALSE(whole->Truncated);

  // Escaping leaves dots alone, so the path has to be checked again with the id in place.
  auto dots = FetchMany(Background(), conn, "s3cret", c, {".."}, 0, {});
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().Text(), "la ruta no puede contener «..»");

  // With ids, the error names the path as sent, so the failing id can be recognised.
  auto missing = FetchMany(Background(), conn, "s3cret", call("/api/nowhere/{id}"), {"x"}, 0, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "la API respondió 404 en /api/nowhere/x: no such route");
}

}  // namespace
}  // namespace tarnel::httpapi
