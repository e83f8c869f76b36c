#include "internal/ui/bridge.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kBodyLimit = 16 << 20;
constexpr std::string_view kCookie = "tarnel_bridge";
// A comment line on an idle event stream, so that a page that went away is
// noticed and its connection freed.
constexpr auto kStreamPing = std::chrono::seconds(15);

// Gives the page bridge.call(name, ...args) -> Promise and
// bridge.on(event, fn) -> unsubscribe, fn receiving {name, data}.
constexpr std::string_view kRuntime = R"JS((function () {
  "use strict";
  var token = new URLSearchParams(location.search).get("token") || "";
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
    source = new EventSource("/bridge/events" + (token ? "?token=" + encodeURIComponent(token) : ""));
    handlers.forEach(function (_, name) { attach(name); });
  }
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    var headers = { "Content-Type": "application/json" };
    if (token) headers["X-Bridge-Token"] = token;
    return fetch("/bridge/call", {
      method: "POST", headers: headers, credentials: "same-origin",
      body: JSON.stringify({ name: name, args: args })
    }).then(function (r) {
      return r.json().catch(function () { throw new Error("bridge: HTTP " + r.status); });
    }).then(function (r) {
      if (r && Object.prototype.hasOwnProperty.call(r, "error")) throw new Error(r.error);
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

// Wakes every blocking call on the socket; safe from any thread while the
// socket is open.
void cut(tcp::socket& s) {
#ifdef _WIN32
  ::shutdown(s.native_handle(), SD_BOTH);
#else
  ::shutdown(s.native_handle(), SHUT_RDWR);
#endif
}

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

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::thread thread;
  std::atomic<bool> done{false};
  bool closed = false;  // guarded by Impl::mu: the socket may no longer be cut
};

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  CallHandler handler;
  Options opt;
  std::span<const PageFile> files;
  std::string token;
  int port = 0;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;
  Context ctx;
  CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;
  std::list<std::shared_ptr<Listener>> listeners;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(ioc);
      acceptor.accept(s, ec);
      std::unique_lock lock(mu);
      if (stopping) return;
      if (ec) {
        lock.unlock();
        // A failed accept (out of descriptors, say) is retried after a pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      reap();
      if (conns.size() >= opt.MaxConnections) {
        s.close(ec);
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(s));
      conns.push_back(c);
      c->thread = std::thread([self = shared_from_this(), c] {
        self->serve(*c);
        c->done = true;
      });
    }
  }

  // Joins the connections that have ended. Called with mu held; their
  // threads no longer take it.
  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Empty when the request may go on; otherwise why not.
  std::string refusal(const bhttp::request<bhttp::string_body>& req, const std::string& query) const {
    std::string host = std::string(req[bhttp::field::host]);
    std::string port_s = ":" + std::to_string(port);
    std::string lhost = strutil::ToLower(host);
    if (lhost != "127.0.0.1" + port_s && lhost != "localhost" + port_s) return "host";
    if (req.count(bhttp::field::origin) > 0) {
      std::string o = strutil::ToLower(std::string(req[bhttp::field::origin]));
      if (o != "http://127.0.0.1" + port_s && o != "http://localhost" + port_s) return "origin";
    }
    std::string given = queryValue(query, "token");
    if (given.empty()) given = std::string(req["X-Bridge-Token"]);
    if (given.empty()) given = cookieValue(std::string(req[bhttp::field::cookie]), kCookie);
    if (!sameSecret(given, token)) return "token";
    return {};
  }

  void serve(Conn& c) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      boost::system::error_code ec;
      bhttp::read(c.sock, buf, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      std::string target(req.target());
      std::string path = target, query;
      if (auto q = target.find('?'); q != std::string::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
      }
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
      auto reply = [&](bhttp::status st, std::string type, std::string body) {
        res.result(st);
        res.set(bhttp::field::content_type, type);
        res.body() = std::move(body);
      };
      if (!refusal(req, query).empty()) {
        reply(bhttp::status::forbidden, "text/plain; charset=utf-8", "forbidden\n");
        res.keep_alive(false);
      } else if (path == "/bridge/events" && req.method() == bhttp::verb::get) {
        stream(c);
        break;
      } else {
        route(req, path, reply);
        res.keep_alive(req.keep_alive());
      }
      if (!queryValue(query, "token").empty() && res.result() == bhttp::status::ok) {
        // The page's own requests (its scripts, fonts, the event stream)
        // carry the token from here on without knowing it.
        res.set(bhttp::field::set_cookie,
                std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      }
      res.prepare_payload();
      bhttp::write(c.sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    boost::system::error_code ec;
    std::lock_guard lock(mu);
    c.closed = true;
    c.sock.shutdown(tcp::socket::shutdown_both, ec);
    c.sock.close(ec);
  }

  template <typename Reply>
  void route(const bhttp::request<bhttp::string_body>& req, const std::string& path, Reply& reply) {
    if (path == "/bridge/call") {
      if (req.method() != bhttp::verb::post) {
        reply(bhttp::status::method_not_allowed, "text/plain; charset=utf-8", "POST only\n");
        return;
      }
      auto [status, body] = call(req.body());
      reply(status, "application/json", std::move(body));
      return;
    }
    if (req.method() != bhttp::verb::get) {
      reply(bhttp::status::method_not_allowed, "text/plain; charset=utf-8", "GET only\n");
      return;
    }
    if (path == "/bridge/runtime.js") {
      reply(bhttp::status::ok, "text/javascript; charset=utf-8", std::string(kRuntime));
      return;
    }
    std::string_view name = path == "/" ? "index.html" : std::string_view(path).substr(1);
    for (const auto& f : files) {
      if (f.Path == name) {
        reply(bhttp::status::ok, ContentTypeOf(f.Path), std::string(f.Body));
        return;
      }
    }
    reply(bhttp::status::not_found, "text/plain; charset=utf-8", "not found\n");
  }

  std::pair<bhttp::status, std::string> call(const std::string& body) {
    auto fail = [](bhttp::status st, const std::string& text) {
      return std::pair{st, json::Ordered{{"error", text}}.dump()};
    };
    if (Error deep = json::CheckDepth(body))
      return fail(bhttp::status::bad_request, "bridge: " + deep.Text());
    json::Value in = json::Value::parse(body, nullptr, false);
    if (in.is_discarded() || !in.is_object())
      return fail(bhttp::status::bad_request, "bridge: the call is not a JSON object");
    auto name = in.find("name");
    if (name == in.end() || !name->is_string())
      return fail(bhttp::status::bad_request, "bridge: the call has no name");
    json::Value args = json::Value::array();
    if (auto a = in.find("args"); a != in.end() && !a->is_null()) {
      if (!a->is_array()) return fail(bhttp::status::bad_request, "bridge: args must be a list");
      args = *a;
    }
    Result<json::Ordered> out = handler(ctx, name->get<std::string>(), args);
    if (!out) return fail(bhttp::status::ok, out.error().Text());
    // Texts from outside (file names) may hold invalid UTF-8; they are
    // replaced rather than failing the whole answer.
    return {bhttp::status::ok, json::Ordered{{"result", std::move(*out)}}.dump(
                                   -1, ' ', false, json::Ordered::error_handler_t::replace)};
  }

  void stream(Conn& c) {
    auto me = std::make_shared<Listener>();
    {
      std::lock_guard lock(mu);
      listeners.push_back(me);
    }
    boost::system::error_code ec;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: stream open\n\n";
    asio::write(c.sock, asio::buffer(head), ec);
    while (!ec) {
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
      asio::write(c.sock, asio::buffer(out), ec);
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
    boost::system::error_code ec;
    {
      // Wakes the blocking accept with a connection of our own; the loop
      // then sees that it is stopping. (Closing the acceptor under a running
      // accept would race with it.)
      tcp::socket wake(ioc);
      wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
                   ec);
    }
    if (ec) acceptor.close(ec);  // could not connect: closing wakes it too
    if (acceptThread.joinable()) acceptThread.join();
    acceptor.close(ec);
    std::list<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      all.swap(conns);
      for (auto& c : all) {
        if (!c->closed) cut(c->sock);
      }
    }
    for (auto& c : all) {
      if (c->thread.joinable()) c->thread.join();
    }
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
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (impl->acceptor.open(ep.protocol(), ec); ec) return Fail(Errorf("bridge: listen: %s", ec.message()));
  if (impl->acceptor.bind(ep, ec); ec) return Fail(Errorf("bridge: listen: %s", ec.message()));
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(Errorf("bridge: listen: %s", ec.message()));
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->acceptThread = std::thread([impl] { impl->acceptLoop(); });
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
  return impl_->origin() + p + "token=" + impl_->token;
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
