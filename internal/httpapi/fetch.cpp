// Requests to the API over libcurl: authentication, the login, one request,
// and the calls of a data run.
#include <algorithm>

#include "internal/api/proxy.hpp"
#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/httpapi/detail.hpp"
#include "internal/httpapi/httpapi.hpp"
#include "internal/net/request.hpp"

namespace tarnel::httpapi {
namespace {

// Sends API calls for a configured connection and turns the replies into rows. Fetch and FetchMany
// test the allow-list first, then take a token from authenticate, send through do_ and pass the
// body to project or projectRows. do_ and login each fill an Exchange for perform, which makes the
// actual request. do_ doesn't consult the allow-list, so its callers must. A 401 brings one fresh
// authenticate and one repeat, whose answer stands.
constexpr size_t kBodyLimit = 64u << 20;
constexpr size_t kLoginLimit = 1u << 20;
constexpr Duration kManyTimeout = std::chrono::seconds(30);

// One request as perform takes it. Without a Body, no data is set on the request; Cap bounds the
// reply bytes kept, 64 MiB unless login lowers it to 1 MiB.
struct Exchange {
  std::string Method;
  std::string URL;
  net::HeaderPairs Headers;
  std::optional<std::string> Body;
  size_t Cap = kBodyLimit;
};

std::string opName(std::string_view method) {
  std::string op = strutil::ToLower(method);
  // The arithmetic holds only for a to z; perform calls this after refuseMethod has passed the
  // method. "GET" gives "Get".
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

tarnel::Result<Reply> perform(const Context& ctx, const Client& client, const Exchange& ex) {
  if (Error e = ctx.Err()) return Fail(e);
  if (auto why = refuseMethod(ex.Method)) return Fail(NewError(*why));
  // The standard proxy variables only: a data source is not reached through
  // the agent's own proxy setting.
  auto proxy = api::EnvironmentProxy(ex.URL);
  if (!proxy) return Fail(proxy.error());
  net::Request req;
  req.Method = ex.Method;
  req.URL = ex.URL;
  req.Headers = ex.Headers;
  if (ex.Body) req.Data = *ex.Body;
  req.MaxRedirects = 10;
  req.Proxy = *proxy;
  // The cast drops fractions, so a timeout of 0.4 ms would become 0; the floor keeps the deadline
  // at 1 ms or more.
  req.Limits.Deadline = std::max(std::chrono::milliseconds(1),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(client.Timeout));
  std::string body;
  // Past the cap the rest is read and dropped: a longer body is cut, not failed.
  net::Reply out = net::Do(ctx, req, [&](long, std::string_view piece) {
    // The inner min keeps the unsigned subtraction from wrapping. With Cap 10, 8 bytes held and a
    // piece of 5, room is 2, and later pieces add nothing.
    size_t room = ex.Cap - std::min(ex.Cap, body.size());
    body.append(piece.substr(0, std::min(piece.size(), room)));
    return true;
  });
  // Tested before the transport result, so a call whose context ended returns the context's error,
  // even if a reply came in.
  if (Error e = ctx.Err()) return Fail(e);
  if (out.Code != 0) {
    std::string text = opName(ex.Method) + " " + Quote(ex.URL) + ": " + out.Reason;
    // A status above 0 means the reply had begun, so the text places the failure in reading it.
    if (out.Status > 0) text = opName(ex.Method) + " " + Quote(ex.URL) + ": reading the reply: " + out.Reason;
    return Fail(NewError(text));
  }
  // Any status counts as success here; callers test it with ok, and need to see 401 themselves.
  return Reply{out.Status, std::move(body)};
}

std::string quoteBody(std::string_view body) {
  std::string_view b = strutil::TrimSpace(body);
  if (b.size() <= 300) return std::string(b);
  return std::string(b.substr(0, 300)) + "…";
}

bool ok(long status) {
  return status >= 200 && status <= 299;
}

std::string orDefault(const std::string& v, const char* d) {
  return strutil::TrimSpace(v).empty() ? std::string(d) : v;
}

}  // namespace

tarnel::Result<std::string> login(const Context& ctx, const Client& client,
                                  const config::DataConnection& conn, const std::string& password) {
  const config::DataAuth auth = conn.Auth.value_or(config::DataAuth{});
  nlohmann::json req = nlohmann::json::object();
  req[orDefault(auth.UserField, "login")] = conn.User;
  req[orDefault(auth.PassField, "password")] = password;
  Exchange ex;
  ex.Method = "POST";
  ex.URL = auth.LoginURL;
  ex.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // With the default handler, dump throws on text that is not valid UTF-8; replace substitutes
  // such bytes in the user or password instead.
  ex.Body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ex.Cap = kLoginLimit;
  auto rep = perform(ctx, client, ex);
  if (!rep) {
    // An ended context keeps its own error, without the login wording around it.
    if (ctx.Err()) return Fail(rep.error());
    return Fail(Errorf("no se pudo iniciar sesión en la API: %w", rep.error()));
  }
  if (!ok(rep->Status)) {
    return Fail(Errorf("el inicio de sesión respondió %d: %s", rep->Status, quoteBody(rep->Body)));
  }
  auto doc = detail::parse(rep->Body);
  if (!doc) return Fail(Errorf("la respuesta del inicio de sesión no es JSON: %w", doc.error()));
  std::string path = orDefault(auth.TokenPath, "token");
  nlohmann::json tok = valueAt(*doc, path);
  // The type is tested first because get<std::string> throws on a value that is not a string.
  if (!tok.is_string() || tok.get<std::string>().empty()) {
    return Fail(Errorf("no se encontró el token en «%s» de la respuesta de inicio de sesión", path));
  }
  return tok.get<std::string>();
}

// The result depends on Kind: the encoded user and password, a token from login, or the password
// itself. With no Auth it is empty, and do_ then sends no Authorization header.
tarnel::Result<std::string> authenticate(const Context& ctx, const Client& client,
                                         const config::DataConnection& conn, const std::string& password) {
  if (!conn.Auth) return std::string();
  const std::string& kind = conn.Auth->Kind;
  if (kind == "basic") return crypto::Base64Encode(conn.User + ":" + password);
  if (kind == "bearer_login") return login(ctx, client, conn, password);
  if (kind == "bearer_static" || kind.empty()) return password;
  return Fail(Errorf("tipo de autenticación desconocido: %q", kind));
}

tarnel::Result<Reply> do_(const Context& ctx, const Client& client, const config::DataConnection& conn,
                          std::string_view method, std::string_view path, const std::string& token) {
  Exchange ex;
  ex.Method = strutil::ToUpper(strutil::TrimSpace(method));
  if (ex.Method.empty()) ex.Method = "GET";
  ex.URL = std::string(strutil::TrimRight(conn.BaseURL, "/")) + std::string(path);
  ex.Headers = {{"Accept", "application/json"}};
  if (!token.empty()) {
    bool basic = conn.Auth && conn.Auth->Kind == "basic";
    ex.Headers.emplace_back("Authorization", std::string(basic ? "Basic " : "Bearer ") + token);
  }
  return perform(ctx, client, ex);
}

tarnel::Result<data::Result> Fetch(const Context& ctx, const config::DataConnection& conn,
                                   const std::string& password, const Call& call, int64_t rowCap,
                                   Duration timeout) {
  // Comes before authenticate, so a refused call does not even cause a login.
  if (auto why = Refuse(call.Method, call.Path, conn.Allow)) return Fail(NewError(*why));
  Client client;
  if (timeout > Duration::zero()) client.Timeout = timeout;
  auto token = authenticate(ctx, client, conn, password);
  if (!token) return Fail(token.error());
  auto rep = do_(ctx, client, conn, call.Method, call.Path, *token);
  if (rep && rep->Status == 401) {
    token = authenticate(ctx, client, conn, password);
    if (!token) return Fail(token.error());
    rep = do_(ctx, client, conn, call.Method, call.Path, *token);
  }
  // Covers a transport failure of either the first attempt or the repeat.
  if (!rep) return Fail(rep.error());
  if (!ok(rep->Status)) return Fail(Errorf("la API respondió %d: %s", rep->Status, quoteBody(rep->Body)));
  return project(rep->Body, call, rowCap);
}

tarnel::Result<data::Result> FetchMany(const Context& ctx, const config::DataConnection& conn,
                                       const std::string& password, const Call& call,
                                       const std::vector<std::string>& ids, int64_t rowCap,
                                       Duration timeout) {
  if (ids.empty()) return Fetch(ctx, conn, password, call, rowCap, timeout);
  // Every id's path is checked before the login, so that a refused call makes
  // no request at all.
  for (const std::string& id : ids) {
    std::string path = strutil::ReplaceAll(call.Path, "{id}", escapeSegment(id));
    if (auto why = detail::refuse(call.Method, call.Path, path, conn.Allow, true))
      return Fail(NewError(*why));
  }
  Client client{kManyTimeout};
  auto token = authenticate(ctx, client, conn, password);
  if (!token) return Fail(token.error());
  data::Result out;
  out.Columns = columnsOf(call.Columns);
  for (const std::string& id : ids) {
    // Tested between ids, so the reply that crosses the cap stays whole: with cap 100 and 60 rows
    // per id, two ids give 120 rows and a third is skipped, setting Truncated. A cap of 0 or less
    // means no limit.
    if (rowCap > 0 && static_cast<int64_t>(out.Rows.size()) >= rowCap) {
      out.Truncated = true;
      break;
    }
    if (Error e = ctx.Err()) return Fail(e);
    std::string path = strutil::ReplaceAll(call.Path, "{id}", escapeSegment(id));
    if (auto why = detail::refuse(call.Method, call.Path, path, conn.Allow, true))
      return Fail(NewError(*why));
    auto rep = do_(ctx, client, conn, call.Method, path, *token);
    if (rep && rep->Status == 401) {
      // The new token replaces the old one for the remaining ids too, so they don't each begin
      // with a 401.
      token = authenticate(ctx, client, conn, password);
      if (!token) return Fail(token.error());
      rep = do_(ctx, client, conn, call.Method, path, *token);
    }
    if (!rep) return Fail(rep.error());
    // One failing id ends the run with an error, and the rows gathered so far are dropped.
    if (!ok(rep->Status)) {
      return Fail(Errorf("la API respondió %d en %s: %s", rep->Status, path, quoteBody(rep->Body)));
    }
    auto rows = projectRows(rep->Body, call.Root, call.Columns);
    if (!rows) return Fail(rows.error());
    for (data::Row& r : *rows) out.Rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarnel::httpapi
