#include "internal/ui/bridge.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

using SteadyTime = std::chrono::steady_clock::time_point;

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::thread thread;
  std::atomic<bool> done{false};
  // Guarded by Impl::mu:
  bool closed = false;   // the socket may no longer be cut
  bool trusted = false;  // has shown the token
  bool evicted = false;  // cut to make room; no longer counted
  SteadyTime accepted{};
  SteadyTime deadline = SteadyTime::max();  // cut when passed
};

// A one-time code of a start address; used is when it first opened the page.
struct StartCode {
  std::string code;
  std::optional<SteadyTime> used;
};

#ifdef _WIN32
// Marks a socket as not inherited by the programs this process starts (the
// web view's helpers among them). Elsewhere sockets are made close-on-exec.
void keepFromChildren(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}
#endif

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  CallHandler handler;
  Options opt;
  std::span<const PageFile> files;
  std::string token;
  int port = 0;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;
  std::thread watchThread;
  Context ctx;
  CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable cv;       // events queued, stopping
  std::condition_variable watchCv;  // a deadline set, stopping
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;
  std::list<std::shared_ptr<Listener>> listeners;
  std::deque<StartCode> startCodes;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string cookieName() const { return std::string(kCookie) + std::to_string(port); }

  // A socket that no child inherits, from the first moment where the system
  // allows it.
  bool acceptOne(tcp::socket& s, boost::system::error_code& ec) {
#ifdef _WIN32
    acceptor.accept(s, ec);
    if (!ec) keepFromChildren(s.native_handle());
    return !ec;
#else
    int fd;
    do {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
    s.assign(tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return !ec;
#endif
  }

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(ioc);
      bool ok = acceptOne(s, ec);
      std::unique_lock lock(mu);
      if (stopping) return;
      if (!ok) {
        lock.unlock();
        // A failed accept (out of descriptors, say) is retried after a pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      reap();
      if (!makeRoom()) {
        s.close(ec);
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(s));
      c->accepted = std::chrono::steady_clock::now();
      c->deadline = c->accepted + opt.HeaderTimeout;
      conns.push_back(c);
      watchCv.notify_all();
      c->thread = std::thread([self = shared_from_this(), c] {
        self->serve(*c);
        c->done = true;
      });
    }
  }

  // Whether a new connection may be served, after closing the oldest
  // connection that has not shown the token when those are at their limit,
  // or when all are and one of them is such. Called with mu held.
  bool makeRoom() {
    size_t open = 0, untrusted = 0;
    std::shared_ptr<Conn> oldest;
    for (auto& c : conns) {
      if (c->done || c->evicted || c->closed) continue;
      ++open;
      if (c->trusted) continue;
      ++untrusted;
      if (!oldest || c->accepted < oldest->accepted) oldest = c;
    }
    if (oldest && (untrusted >= opt.MaxUntrusted || open >= opt.MaxConnections)) {
      oldest->evicted = true;
      cut(oldest->sock);
      --open;
    }
    return open < opt.MaxConnections;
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

  void setDeadline(Conn& c, SteadyTime t) {
    std::lock_guard lock(mu);
    c.deadline = t;
    watchCv.notify_all();
  }

  // Cuts the connections whose deadline has passed: their blocked read or
  // write ends, and so does their thread.
  void watchLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto now = std::chrono::steady_clock::now();
      SteadyTime next = SteadyTime::max();
      for (auto& c : conns) {
        if (c->closed || c->deadline == SteadyTime::max()) continue;
        if (c->deadline <= now) {
          c->deadline = SteadyTime::max();
          cut(c->sock);
        } else {
          next = std::min(next, c->deadline);
        }
      }
      if (next == SteadyTime::max()) {
        watchCv.wait(lock);
      } else {
        watchCv.wait_until(lock, next);
      }
    }
  }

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

  // Empty when the request may go on; otherwise why not. Reads the headers
  // only. *opened is set when a start code let it in.
  template <typename Header>
  std::string refusal(const Header& req, const std::string& path, const std::string& query, bool* opened) {
    std::string host = std::string(req[bhttp::field::host]);
    std::string port_s = ":" + std::to_string(port);
    std::string lhost = strutil::ToLower(host);
    if (lhost != "127.0.0.1" + port_s && lhost != "localhost" + port_s) return "host";
    if (req.count(bhttp::field::origin) > 0) {
      std::string o = strutil::ToLower(std::string(req[bhttp::field::origin]));
      if (o != "http://127.0.0.1" + port_s && o != "http://localhost" + port_s) return "origin";
    }
    if (sameSecret(std::string(req["X-Bridge-Token"]), token)) return {};
    if (sameSecret(cookieValue(std::string(req[bhttp::field::cookie]), cookieName()), token)) return {};
    // A start code opens the page, never a call or the event stream.
    if (req.method() == bhttp::verb::get && !path.starts_with("/bridge/") &&
        liveStartCode(queryValue(query, "token"))) {
      *opened = true;
      return {};
    }
    return "token";
  }

  // Answers 403 and closes, reading little of what the client still sends.
  void refuse(Conn& c, unsigned version) {
    bhttp::response<bhttp::string_body> res{bhttp::status::forbidden, version};
    res.set(bhttp::field::cache_control, "no-store");
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "forbidden\n";
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    setDeadline(c, std::chrono::steady_clock::now() + kRefusedLinger);
    bhttp::write(c.sock, res, ec);
    if (ec) return;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    for (size_t drained = 0; !ec && drained < kRefusedDrain;)
      drained += c.sock.read_some(asio::buffer(sink), ec);
  }

  void serve(Conn& c) {
    beast::flat_buffer buf(kHeaderLimit + (64 << 10));
    for (bool first = true;; first = false) {
      bool trusted;
      {
        std::lock_guard lock(mu);
        trusted = c.trusted;
      }
      auto now = std::chrono::steady_clock::now();
      if (!first) setDeadline(c, now + (trusted ? opt.Idle : opt.HeaderTimeout));
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      boost::system::error_code ec;
      bhttp::read_header(c.sock, buf, parser, ec);
      if (ec) break;
      const auto& head = parser.get();
      std::string target(head.target());
      std::string path = target, query;
      if (auto q = target.find('?'); q != std::string::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
      }
      bool opened = false;
      if (!refusal(head, path, query, &opened).empty()) {
        refuse(c, head.version());
        break;
      }
      {
        std::lock_guard lock(mu);
        c.trusted = true;
        c.deadline = std::chrono::steady_clock::now() + opt.BodyTimeout;
        watchCv.notify_all();
      }
      if (!parser.is_done()) {
        if (strutil::ToLower(std::string(head[bhttp::field::expect])) == "100-continue") {
          bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, head.version()};
          bhttp::write(c.sock, go, ec);
          if (ec) break;
        }
        bhttp::read(c.sock, buf, parser, ec);
        if (ec) break;
      }
      // The answer may take as long as the call does.
      setDeadline(c, SteadyTime::max());
      auto& req = parser.get();
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
      auto reply = [&](bhttp::status st, std::string type, std::string body) {
        res.result(st);
        res.set(bhttp::field::content_type, type);
        res.body() = std::move(body);
      };
      if (path == "/bridge/events" && req.method() == bhttp::verb::get) {
        stream(c);
        break;
      }
      route(req, path, reply);
      res.keep_alive(req.keep_alive());
      if (opened && res.result() == bhttp::status::ok) {
        // The page's own requests (its scripts, fonts, calls, the event
        // stream) carry the token from here on without knowing it. The name
        // holds the port: cookies are shared by every port of a host.
        res.set(bhttp::field::set_cookie, cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      }
      res.prepare_payload();
      setDeadline(c, std::chrono::steady_clock::now() + opt.BodyTimeout);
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
    if (!out) {
      json::Ordered reply{{"error", out.error().Text()}};
      if (const auto* e = As<Explained>(out.error())) reply["detail"] = e->Detail;
      return {bhttp::status::ok, reply.dump(-1, ' ', false, json::Ordered::error_handler_t::replace)};
    }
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
    watchCv.notify_all();
    if (watchThread.joinable()) watchThread.join();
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
#ifdef _WIN32
  if (impl->acceptor.open(ep.protocol(), ec); ec) return Fail(Errorf("bridge: listen: %s", ec.message()));
  keepFromChildren(impl->acceptor.native_handle());
#else
  // Close-on-exec from its creation: no program this process starts holds it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("bridge: listen: %s", std::strerror(errno)));
  if (impl->acceptor.assign(ep.protocol(), fd, ec); ec) {
    ::close(fd);
    return Fail(Errorf("bridge: listen: %s", ec.message()));
  }
#endif
  if (impl->acceptor.bind(ep, ec); ec) return Fail(Errorf("bridge: listen: %s", ec.message()));
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(Errorf("bridge: listen: %s", ec.message()));
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->acceptThread = std::thread([impl] { impl->acceptLoop(); });
  impl->watchThread = std::thread([impl] { impl->watchLoop(); });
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
