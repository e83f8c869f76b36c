#include "internal/ui/bridge.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/net/server.hpp"

namespace tarnel::ui {

namespace web = net::web;

namespace {

// The page's own requests have small headers; a connection that has not
// shown the token sends no more than this before it is answered and closed.
constexpr size_t kHeaderLimit = 16 << 10;
constexpr size_t kBodyLimit = 16 << 20;
// What is read and dropped after a refusal, so that the answer is not lost to
// a reset of the connection; never a body's worth.
constexpr size_t kRefusedDrain = 16 << 10;
constexpr auto kRefusedLinger = std::chrono::seconds(2);
constexpr std::string_view kCookie = "tarnel_bridge_";
constexpr size_t kStartCodesKept = 8;
// A comment line on an idle event stream, so that a page that went away is
// noticed and its connection freed.
constexpr auto kStreamPing = std::chrono::seconds(15);

// Gives the page bridge.call(name, ...args) -> Promise and
// bridge.on(event, fn) -> unsubscribe, fn receiving {name, data}. The token
// travels in the cookie alone: the page never sees it.
constexpr std::string_view kRuntime = R"JS((function () {
  "use strict";
  var handlers = new Map();
  var attached = new Set();
  var source = null;
  function deliver(name, ev) {
    var data = null;
    try { data = JSON.parse(ev.data); } catch (e) { data = ev.data; }
    (handlers.get(name) || []).slice().forEach(function (fn) {
      try { fn({ name: name, data: data }); } catch (e) { console.error(e); }
    });
  }
  function attach(name) {
    if (!source || attached.has(name)) return;
    attached.add(name);
    source.addEventListener(name, function (ev) { deliver(name, ev); });
  }
  function ensureSource() {
    if (source) return;
    source = new EventSource("/bridge/events");
    handlers.forEach(function (_, name) { attach(name); });
  }
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    // The cookie the start address left carries the token.
    return fetch("/bridge/call", {
      method: "POST", headers: { "Content-Type": "application/json" }, credentials: "same-origin",
      body: JSON.stringify({ name: name, args: args })
    }).then(function (r) {
      return r.json().catch(function () { throw new Error("bridge: HTTP " + r.status); });
    }).then(function (r) {
      if (r && Object.prototype.hasOwnProperty.call(r, "error")) {
        var e = new Error(r.error);
        if (r.detail) e.detail = r.detail;
        throw e;
      }
      return r ? r.result : null;
    });
  }
  function on(name, fn) {
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(fn);
    ensureSource();
    attach(name);
    return function () {
      var list = handlers.get(name) || [];
      var i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  }
  window.bridge = { call: call, on: on };
})();
)JS";

// Compares without stopping at the first difference, so that the time taken
// tells nothing of the token.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of key in a query text ("a=1&token=x"), undecoded; the token is
// hex, so it never needs decoding.
std::string queryValue(std::string_view query, std::string_view key) {
  for (auto part : strutil::Split(query, "&")) {
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
  }
  return {};
}

std::string cookieValue(std::string_view header, std::string_view key) {
  for (auto part : strutil::Split(header, ";")) {
    auto p = strutil::TrimSpace(part);
    auto eq = p.find('=');
    if (eq != std::string_view::npos && p.substr(0, eq) == key) return std::string(p.substr(eq + 1));
  }
  return {};
}

}  // namespace

std::string ContentTypeOf(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : strutil::ToLower(path.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

struct Listener {
  std::deque<std::string> queue;  // encoded events, guarded by Impl::mu
};

using SteadyTime = std::chrono::steady_clock::time_point;

// A one-time code of a start address; used is when it first opened the page.
struct StartCode {
  std::string code;
  std::optional<SteadyTime> used;
};

struct Reply {
  int status = 200;
  std::string type;
  std::string body;
};

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  CallHandler handler;
  Options opt;
  std::span<const PageFile> files;
  std::string token;
  int port = 0;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<web::HttpServer> server;

  mutable std::mutex mu;
  std::condition_variable cv;  // events queued, stopping
  bool stopping = false;
  std::list<std::shared_ptr<Listener>> listeners;
  std::deque<StartCode> startCodes;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string cookieName() const { return std::string(kCookie) + std::to_string(port); }

  bool liveStartCode(std::string_view given) {
    if (given.empty()) return false;
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    for (auto& sc : startCodes) {
      if (!sameSecret(given, sc.code)) continue;
      if (sc.used && now - *sc.used > opt.StartCodeGrace) return false;
      if (!sc.used) sc.used = now;
      return true;
    }
    return false;
  }

  static bool hasHeader(const web::Request& r, std::string_view name) {
    for (const auto& [k, v] : r.Headers) {
      if (strutil::EqualFold(k, name)) return true;
    }
    return false;
  }

  // Empty when the request may go on; otherwise why not. Reads the headers
  // only. *opened is set when a start code let it in.
  std::string refusal(const web::Request& req, const std::string& path, const std::string& query,
                      bool* opened) {
    std::string port_s = ":" + std::to_string(port);
    std::string lhost = strutil::ToLower(req.Header("Host"));
    if (lhost != "127.0.0.1" + port_s && lhost != "localhost" + port_s) return "host";
    if (hasHeader(req, "Origin")) {
      std::string o = strutil::ToLower(req.Header("Origin"));
      if (o != "http://127.0.0.1" + port_s && o != "http://localhost" + port_s) return "origin";
    }
    if (sameSecret(req.Header("X-Bridge-Token"), token)) return {};
    if (sameSecret(cookieValue(req.Header("Cookie"), cookieName()), token)) return {};
    // A start code opens the page, never a call or the event stream.
    if (req.Method == "GET" && !path.starts_with("/bridge/") && liveStartCode(queryValue(query, "token"))) {
      *opened = true;
      return {};
    }
    return "token";
  }

  web::Response handle(web::Request& req) {
    const std::string& target = req.Target;
    std::string path = target, query;
    if (auto q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    web::Response res;
    res.Headers = {{"Cache-Control", "no-store"}};
    bool opened = false;
    if (!refusal(req, path, query, &opened).empty()) {
      // From the headers alone: the body is never read.
      res.Status = 403;
      res.ContentType = "text/plain; charset=utf-8";
      res.Body = "forbidden\n";
      res.Close = true;
      return res;
    }
    req.Trust();
    std::string body;
    char buf[64 << 10];
    for (;;) {
      Result<size_t> got = req.Body->Read(buf, sizeof buf);
      if (!got) {
        res.Status = 400;
        res.ContentType = "text/plain; charset=utf-8";
        res.Body = "the request could not be read\n";
        res.Close = true;
        return res;
      }
      if (*got == 0) break;
      body.append(buf, *got);
    }
    res.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (path == "/bridge/events" && req.Method == "GET") {
      res.ContentType = "text/event-stream";
      res.Stream = [self = shared_from_this()](web::StreamWriter& w) { self->stream(w); };
      return res;
    }
    Reply r = route(req.Method, path, body);
    res.Status = r.status;
    res.ContentType = std::move(r.type);
    res.Body = std::move(r.body);
    if (opened && res.Status == 200) {
      // The page's own requests (its scripts, fonts, calls, the event
      // stream) carry the token from here on without knowing it. The name
      // holds the port: cookies are shared by every port of a host.
      res.Headers.emplace_back("Set-Cookie",
                               cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return res;
  }

  Reply route(const std::string& method, const std::string& path, const std::string& body) {
    if (path == "/bridge/call") {
      if (method != "POST") return {405, "text/plain; charset=utf-8", "POST only\n"};
      auto [status, out] = call(body);
      return {status, "application/json", std::move(out)};
    }
    if (method != "GET") return {405, "text/plain; charset=utf-8", "GET only\n"};
    if (path == "/bridge/runtime.js") return {200, "text/javascript; charset=utf-8", std::string(kRuntime)};
    std::string_view name = path == "/" ? "index.html" : std::string_view(path).substr(1);
    for (const auto& f : files) {
      if (f.Path == name) return {200, ContentTypeOf(f.Path), std::string(f.Body)};
    }
    return {404, "text/plain; charset=utf-8", "not found\n"};
  }

  std::pair<int, std::string> call(const std::string& body) {
    auto fail = [](int st, const std::string& text) {
      return std::pair{st, json::Ordered{{"error", text}}.dump()};
    };
    if (Error deep = json::CheckDepth(body)) return fail(400, "bridge: " + deep.Text());
    json::Value in = json::Value::parse(body, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return fail(400, "bridge: the call is not a JSON object");
    auto name = in.find("name");
    if (name == in.end() || !name->is_string()) return fail(400, "bridge: the call has no name");
    json::Value args = json::Value::array();
    if (auto a = in.find("args"); a != in.end() && !a->is_null()) {
      if (!a->is_array()) return fail(400, "bridge: args must be a list");
      args = *a;
    }
    Result<json::Ordered> out = handler(ctx, name->get<std::string>(), args);
    if (!out) {
      json::Ordered reply{{"error", out.error().Text()}};
      if (const auto* e = As<Explained>(out.error())) reply["detail"] = e->Detail;
      return {200, reply.dump(-1, ' ', false, json::Ordered::error_handler_t::replace)};
    }
    // Texts from outside (file names) may hold invalid UTF-8; they are
    // replaced rather than failing the whole answer.
    return {200, json::Ordered{{"result", std::move(*out)}}.dump(-1, ' ', false,
                                                                 json::Ordered::error_handler_t::replace)};
  }

  void stream(web::StreamWriter& w) {
    auto me = std::make_shared<Listener>();
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      listeners.push_back(me);
    }
    bool ok = w.Write(": stream open\n\n");
    while (ok) {
      std::string out;
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, kStreamPing, [&] { return stopping || !me->queue.empty(); });
        if (stopping) break;
        while (!me->queue.empty()) {
          out += me->queue.front();
          me->queue.pop_front();
        }
      }
      if (out.empty()) out = ": ping\n\n";
      ok = w.Write(out);
    }
    std::lock_guard lock(mu);
    listeners.remove(me);
  }

  void shutdown() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    cancel();
    cv.notify_all();
    // Every connection is cut at once: the page has nothing to finish.
    if (server) server->Shutdown();
  }
};

Result<std::unique_ptr<Bridge>> Bridge::Start(CallHandler handler, Options opt) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->opt = opt;
  impl->files = opt.Files.empty() ? EmbeddedPage() : opt.Files;
  auto raw = crypto::RandomBytes(32);
  if (!raw) return Fail(Wrap(raw.error(), "bridge: token"));
  impl->token = crypto::HexEncode(*raw);
  auto [ctx, cancel] = WithCancel(Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  web::Options wo;
  wo.HeaderTimeout = opt.HeaderTimeout;
  wo.MaxConnections = opt.MaxConnections;
  wo.ShutdownGrace = std::chrono::milliseconds(0);
  wo.IdleTimeout = opt.Idle;
  wo.BodyStall = opt.BodyTimeout;
  wo.BodyTimeout = opt.BodyTimeout;
  wo.WriteTimeout = opt.BodyTimeout;
  wo.MaxUntrusted = opt.MaxUntrusted;
  wo.MaxHeaderBytes = kHeaderLimit;
  wo.MaxBodyBytes = kBodyLimit;
  wo.LingerTime = kRefusedLinger;
  wo.LingerBytes = kRefusedDrain;
  std::weak_ptr<Impl> weak = impl;
  impl->server = std::make_unique<web::HttpServer>(
      [weak](web::Request& r) {
        auto self = weak.lock();
        if (!self) return web::Response{503, "text/plain; charset=utf-8", "stopping\n"};
        return self->handle(r);
      },
      wo);
  if (Error e = impl->server->Listen("127.0.0.1:0")) return Fail(Wrap(e, "bridge"));
  impl->port = impl->server->Port();
  impl->server->Serve();
  return std::unique_ptr<Bridge>(new Bridge(impl));
}

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() {
  impl_->shutdown();
}

std::string Bridge::Origin() const {
  return impl_->origin();
}
std::string Bridge::Token() const {
  return impl_->token;
}

std::string Bridge::StartURL(std::string_view path) const {
  std::string p(path.empty() ? "/" : path);
  p += p.find('?') == std::string::npos ? "?" : "&";
  auto raw = crypto::RandomBytes(32);
  // Without randomness no code is made, and the address opens nothing.
  std::string code = raw ? crypto::HexEncode(*raw) : std::string();
  if (!code.empty()) {
    std::lock_guard lock(impl_->mu);
    impl_->startCodes.push_back({code, std::nullopt});
    while (impl_->startCodes.size() > kStartCodesKept) impl_->startCodes.pop_front();
  }
  return impl_->origin() + p + "token=" + code;
}

void Bridge::Emit(std::string_view name, const json::Ordered& data) {
  // One data line: the JSON text has no line breaks of its own.
  std::string ev = "event: " + std::string(name) +
                   "\ndata: " + data.dump(-1, ' ', false, json::Ordered::error_handler_t::replace) + "\n\n";
  {
    std::lock_guard lock(impl_->mu);
    for (auto& l : impl_->listeners) l->queue.push_back(ev);
  }
  impl_->cv.notify_all();
}

size_t Bridge::Listeners() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listeners.size();
}

}  // namespace tarnel::ui
