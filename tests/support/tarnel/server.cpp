/*
 * Serves HTTP with blocking sockets: one thread accepts, and each connection gets a thread that
 * reads requests and replies for as long as the connection is kept alive. The constructor binds
 * and starts acceptLoop, which hands each socket to serve; serve builds a Request, picks a handler
 * with find, records the request and writes what the handler returns. Impl::mu guards the routes,
 * the record, the live sockets and the stop flag, and it is released before a handler runs, so a
 * handler may add or remove routes itself.
 */
#include "tests/support/tarnel/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <limits>
#include <list>
#include <thread>

#include "tests/support/tarnel/multipart.hpp"

namespace tarnel::stub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string absolutePattern(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '/') return std::string(pattern);
  return std::string(kAPIRoot) + std::string(pattern);
}

// Drops one leading slash, splits at the others and keeps empty segments: "/config/" gives
// "config" and "", and an empty path gives a single "". MatchRoute relies on this to tell "config"
// from "config/". The views point into path, so the caller's string must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  if (!path.empty() && path.front() == '/') pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// An escape that is cut short or not hex is copied through unchanged, so "100%" and "%zz" survive.
// "%2F" gives 2 * 16 + 15 = 47, the code of "/".
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Compares undecoded segments, so "a%2Fb" fills one "{name}" while "a/b" counts as two. Captures
// are gathered in caught and handed over only on a match, which lets find try one route after
// another with the same params.
bool MatchRoute(std::string_view pattern, std::string_view raw_path,
                std::map<std::string, std::string>* params) {
  std::string abs = absolutePattern(pattern);
  auto want = segments(abs);
  auto got = segments(raw_path);
  std::map<std::string, std::string> caught;
  for (size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i];
    if (w == "*" && i + 1 == want.size()) {
      if (params) *params = std::move(caught);
      return got.size() >= i;
    }
    if (i >= got.size()) return false;
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      caught[std::string(w.substr(1, w.size() - 2))] = std::string(got[i]);
      continue;
    }
    if (w != got[i]) return false;
  }
  if (got.size() != want.size()) return false;
  if (params) *params = std::move(caught);
  return true;
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

std::string Request::Query(std::string_view key) const {
  std::string_view q = RawQuery;
  size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    size_t end = q.find('&', pos);
    if (end == std::string_view::npos) end = q.size();
    std::string_view pair = q.substr(pos, end - pos);
    size_t eq = pair.find('=');
    std::string k(pair.substr(0, eq));
    // Plus signs turn into blanks before the percent-decoding, so an escaped plus survives:
    // "a+b%2Bc" becomes "a b+c".
    std::replace(k.begin(), k.end(), '+', ' ');
    if (Unescape(k) == key) {
      std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      std::replace(v.begin(), v.end(), '+', ' ');
      return Unescape(v);
    }
    pos = end + 1;
    if (end == q.size()) break;
  }
  return "";
}

nlohmann::json Request::Json() const {
  return nlohmann::json::parse(Body, nullptr, false);
}

const Part* Request::FormPart(std::string_view name) const {
  for (const auto& p : Parts) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

std::string Request::Param(const std::string& name) const {
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : Unescape(it->second);
}

Response Response::Json(int status, const nlohmann::json& body) {
  Response r;
  r.Status = status;
  r.Body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.Headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response Response::Text(int status, std::string body, std::string content_type) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// The pattern is kept as it was given: find resolves it through MatchRoute, but Unhandle compares
// the text, so "config" does not remove a route added as "/api/local/v1/config".
struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
};

// The connection's thread sets done as its last step, without holding mu, hence the atomic. That
// thread keeps a reference to its Conn, so conns is a std::list, whose elements stay put when
// others come and go.
struct Conn {
  std::thread thread;
  std::atomic<bool> done{false};
};

struct Server::Impl {
  Options opt;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  std::vector<Request> requests;
  std::map<uint64_t, int> live;  // connection id -> socket descriptor
  std::list<Conn> conns;
  uint64_t accepted = 0;
  bool stopping = false;

  void acceptLoop();
  void serve(tcp::socket sock, uint64_t id);
  Handler find(const Request& r, std::map<std::string, std::string>* params) const;
  // Waits d unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options opt) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(opt);
  tcp::endpoint ep(asio::ip::make_address(impl_->opt.Host), impl_->opt.Port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 the system picks one at bind, so it is read back here. The socket already listens,
  // and clients may connect once the constructor returns.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->acceptLoop(); });
}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  if (!impl_) return;
  {
    // stopping is set under the lock that acceptLoop takes before it registers a connection, so a
    // connection is either in live and shut down here, or turned away there. Do not call Stop from
    // a handler: it would wait for the handler's own thread.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (auto& [id, fd] : impl_->live) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // A listening socket that is shut down wakes the blocked accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::list<Conn> conns;
  {
    std::lock_guard lock(impl_->mu);
    // The accept thread has ended, so no entry is added any more. The joins happen without mu
    // because serve takes it once more to leave live.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

std::string Server::URL() const {
  return "http://" + impl_->opt.Host + ":" + std::to_string(port_);
}

void Server::Handle(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

void Server::Script(std::string method, std::string pattern, std::vector<Response> replies) {
  if (replies.empty()) replies.push_back(Response::Json(200, nlohmann::json::object()));
  struct State {
    std::mutex mu;
    size_t next = 0;
    std::vector<Response> replies;
  };
  // Copies of the handler, such as the one find returns, share this position. It has its own mutex
  // because connections run handlers in parallel.
  auto st = std::make_shared<State>();
  st->replies = std::move(replies);
  Handle(std::move(method), std::move(pattern), [st](const Request&) {
    std::lock_guard lock(st->mu);
    size_t i = std::min(st->next, st->replies.size() - 1);
    ++st->next;
    return st->replies[i];
  });
}

void Server::Unhandle(const std::string& method, const std::string& pattern) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->routes.rbegin(); it != impl_->routes.rend(); ++it) {
    if (it->method == method && it->pattern == pattern) {
      // base() of a reverse iterator points one element further on, so stepping it first yields
      // the forward iterator to this very route. A request that already got its copy of the
      // handler still finishes with it.
      impl_->routes.erase(std::next(it).base());
      return;
    }
  }
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> Server::RequestsTo(const std::string& method, const std::string& pattern) const {
  std::vector<Request> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->requests) {
    if ((method == "*" || method == r.Method) && MatchRoute(pattern, r.Path, nullptr)) out.push_back(r);
  }
  return out;
}

size_t Server::Count(const std::string& method, const std::string& pattern) const {
  return RequestsTo(method, pattern).size();
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

uint64_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

uint16_t Server::ClosedPort(const std::string& host) {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address(host), 0));
  uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

// Walks the routes backwards so that the latest match wins. The handler is returned by value: it
// is called after mu is released and stays alive even if its route is removed meanwhile. An empty
// handler becomes a 404 in serve.
Handler Server::Impl::find(const Request& r, std::map<std::string, std::string>* params) const {
  std::lock_guard lock(mu);
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    if (it->method != "*" && it->method != r.Method) continue;
    if (MatchRoute(it->pattern, r.Path, params)) return it->handler;
  }
  return nullptr;
}

void Server::Impl::acceptLoop() {
  for (;;) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    std::lock_guard lock(mu);
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor) return;
      continue;
    }
    // Reap the threads of connections that have ended.
    for (auto it = conns.begin(); it != conns.end();) {
      // done is set after serve has returned, so this join cannot wait for a thread that still
      // needs mu, which is held here.
      if (it->done) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    uint64_t id = ++accepted;
    live[id] = sock.native_handle();
    auto& c = conns.emplace_back();
    c.thread = std::thread([this, id, s = std::move(sock), &c]() mutable {
      serve(std::move(s), id);
      c.done = true;
    });
  }
}

void Server::Impl::serve(tcp::socket sock, uint64_t id) {
  beast::flat_buffer buf;
  // Reads are sized by the room the buffer has: give it room, or a large
  // body arrives a few hundred bytes a call.
  buf.reserve(1 << 20);
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    // Each request needs a fresh parser, while buf lives as long as the connection: a read may
    // already have taken in the start of the next request.
    http::request_parser<http::buffer_body> p;
    // Not boost::none: this Beast compares the length against an empty
    // optional as if the limit were 0.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.header_limit(64 * 1024);
    http::read_header(sock, buf, p, ec);
    if (ec) break;
    Request r;
    r.Connection = id;
    {
      auto& h = p.get();
      r.Method = std::string(h.method_string());
      r.Target = std::string(h.target());
      for (const auto& f : h) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    size_t q = r.Target.find('?');
    r.Path = r.Target.substr(0, q);
    if (q != std::string::npos) r.RawQuery = r.Target.substr(q + 1);
    r.Route = r.Path.rfind(kAPIRoot, 0) == 0 ? r.Path.substr(kAPIRoot.size()) : r.Path;
    // Such a client holds its body back until it sees this interim reply; without it both sides
    // could wait for each other.
    if (iequals(r.Header("Expect"), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(sock, cont, ec);
      if (ec) break;
    }
    std::string boundary = MultipartBoundary(r.Header("Content-Type"));
    std::unique_ptr<MultipartReader> form;
    if (!boundary.empty()) form = std::make_unique<MultipartReader>(boundary, opt.BodyCap, opt.HashParts);
    while (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      http::read(sock, buf, p, ec);
      // need_buffer only says that chunk is full. body().size is now the room left, so with 262044
      // of 262144 bytes still free, n is 100.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      size_t n = chunk.size() - p.get().body().size;
      std::string_view piece(chunk.data(), n);
      r.BodySize += static_cast<int64_t>(n);
      // Only the copy is capped, while BodySize and the multipart reader see every byte: with a
      // cap of 10, a body of 25 bytes leaves 10 in Body and 25 in BodySize.
      if (r.Body.size() < opt.BodyCap) r.Body.append(piece.substr(0, opt.BodyCap - r.Body.size()));
      if (form) form->Feed(piece);
    }
    if (ec) break;
    r.Chunked = p.chunked();
    if (form) {
      form->Finish();
      r.Parts = std::move(form->Parts());
      r.MultipartError = form->Error();
    }
    bool keep_alive = p.keep_alive();
    unsigned version = p.get().version();

    // The route is looked up first so that the recorded request carries its Params; a route added
    // by OnRequest counts from the next request on.
    Handler h = find(r, &r.Params);
    if (opt.OnRequest) opt.OnRequest(r);
    if (opt.Record) {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    // Waiters wake before the handler runs, so a recorded request may not have been answered yet.
    cv.notify_all();

    Response resp;
    if (!h) {
      resp = Response::Json(404, {{"message", "no route for " + r.Method + " " + r.Path}});
    } else {
      try {
        resp = h(r);
      } catch (const std::exception& e) {
        resp = Response::Json(500, {{"message", std::string("stand-in handler failed: ") + e.what()}});
      }
    }
    if (resp.Delay.count() > 0 && !pause(resp.Delay)) break;
    if (resp.Drop) break;

    http::response<http::string_body> res{static_cast<http::status>(resp.Status), version};
    for (const auto& [k, v] : resp.Headers) res.insert(k, v);
    res.body() = std::move(resp.Body);
    res.keep_alive(keep_alive);
    if (resp.Status != 304 && resp.Status != 204) res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !keep_alive) break;
  }
  {
    std::lock_guard lock(mu);
    // Must come before the close: the system may reuse the descriptor number, and Stop would then
    // shut down an unrelated socket.
    live.erase(id);
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace tarnel::stub
