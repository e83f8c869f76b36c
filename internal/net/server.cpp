#include "internal/net/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "internal/base/context.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::net::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kReadBuffer = 256 << 10;
// A body the handler left unread is read away up to this much so that the
// connection can carry the next request; past it the connection is closed.
constexpr size_t kDrainLimit = 256 << 10;

// Wakes every blocking call on the socket; safe from any thread while the
// socket is open.
void cut(tcp::socket& s) {
#ifdef _WIN32
  // Windows' shutdown does not end a receive that is already waiting (a
  // client that stops sending mid-body would hold the stop up forever);
  // cancelling the socket's pending I/O does, without closing the handle
  // under the thread that uses it.
  ::shutdown(s.native_handle(), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), nullptr);
#else
  ::shutdown(s.native_handle(), SHUT_RDWR);
#endif
}

std::string hostPort(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

#ifdef _WIN32
// Marks a socket as not inherited by the programs this process starts (a web
// view's helpers among them). Elsewhere sockets are made close-on-exec.
void keepFromChildren(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}
#endif

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = strutil::ToLowerASCII(s[0]);
  return s;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (strutil::EqualFold(k, name)) return v;
  }
  return {};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto missing = [&] { return Fail(Errorf("address %s: missing port in address", hp)); };
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("address %s: missing ']' in address", hp));
    if (close + 1 == hp.size()) return missing();
    if (hp[close + 1] != ':') return Fail(Errorf("address %s: missing port in address", hp));
    std::string_view port = hp.substr(close + 2);
    if (port.find(':') != std::string_view::npos || port.find('[') != std::string_view::npos ||
        port.find(']') != std::string_view::npos) {
      return Fail(Errorf("address %s: too many colons in address", hp));
    }
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos)
    return Fail(Errorf("address %s: too many colons in address", hp));
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return Fail(Errorf("address %s: unexpected bracket in address", hp));
  }
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

// ---------------------------------------------------------------------------

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::thread thread;
  std::string remote;
  std::string remote_host;
  Clock::time_point accepted;
  // Guarded by Impl::mu.
  Clock::time_point deadline = Clock::time_point::max();
  bool idle = true;  // waiting for (the header of) the next request
  bool cut_done = false;
  bool trusted = false;
  bool evicted = false;  // cut to make room: no longer counted
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Handler handler;
  Options opt;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string addr;
  int port = 0;
  std::thread accept_thread;
  std::thread watch_thread;

  std::mutex mu;
  std::condition_variable cv;  // conns changed, a deadline moved, stopping
  std::set<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Conn>> ended;  // closed, their threads to join
  bool stopping = false;
  bool serving = false;
  bool accept_done = true;
  bool watch_done = true;

  std::chrono::milliseconds stall() const {
    return opt.BodyStall.count() > 0 ? opt.BodyStall : opt.HeaderTimeout;
  }

  void cutLocked(Conn& c) {
    if (!c.cut_done) {
      cut(c.sock);
      c.cut_done = true;
    }
  }

  // The connection waits for a request (or is closed at once when the
  // server is stopping); false when it should close.
  bool enterIdle(Conn& c) {
    std::lock_guard lock(mu);
    c.idle = true;
    auto wait = c.trusted && opt.IdleTimeout.count() > 0 ? opt.IdleTimeout : opt.HeaderTimeout;
    c.deadline = Clock::now() + wait;
    cv.notify_all();
    return !stopping;
  }
  void enterActive(Conn& c) {
    std::lock_guard lock(mu);
    c.idle = false;
    c.deadline = Clock::time_point::max();
  }
  void setDeadline(Conn& c, Clock::time_point until) {
    std::lock_guard lock(mu);
    c.deadline = until;
    cv.notify_all();
  }
  void trust(Conn& c) {
    std::lock_guard lock(mu);
    c.trusted = true;
  }
  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void watch() {
    std::unique_lock lock(mu);
    while (!(stopping && conns.empty() && accept_done)) {
      auto next = Clock::time_point::max();
      auto now = Clock::now();
      for (const auto& c : conns) {
        if (c->deadline <= now) {
          cutLocked(*c);
          c->deadline = Clock::time_point::max();
        } else {
          next = std::min(next, c->deadline);
        }
      }
      if (next == Clock::time_point::max()) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, next);
      }
    }
    watch_done = true;
    cv.notify_all();
  }

  // A socket that no child inherits, from the first moment the system
  // allows it.
  bool acceptOne(tcp::socket& s, beast::error_code& ec) {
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
    s.assign(acceptor.local_endpoint().protocol(), fd, ec);
    if (ec) ::close(fd);
    return !ec;
#endif
  }

  // Whether a new connection may be served. With a cap on untrusted
  // connections, the oldest of them gives way when they are at their cap or
  // all connections are at theirs. Called with mu held.
  bool makeRoom() {
    size_t open = 0, untrusted = 0;
    std::shared_ptr<Conn> oldest;
    for (const auto& c : conns) {
      if (c->evicted) continue;
      ++open;
      if (c->trusted) continue;
      ++untrusted;
      if (!oldest || c->accepted < oldest->accepted) oldest = c;
    }
    if (opt.MaxUntrusted > 0 && oldest && (untrusted >= opt.MaxUntrusted || open >= opt.MaxConnections)) {
      oldest->evicted = true;
      cutLocked(*oldest);
      --open;
    }
    return open < opt.MaxConnections;
  }

  // Joins the threads of the connections that have ended.
  void reap() {
    std::vector<std::shared_ptr<Conn>> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(ended);
    }
    for (auto& c : gone) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket s(ioc);
      beast::error_code ec;
      bool ok = acceptOne(s, ec);
      if (isStopping()) break;
      reap();
      if (!ok) {
        // Out of descriptors and the like: wait a little, as the listener
        // has nothing else to do.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(s));
      beast::error_code ep_ec;
      auto ep = c->sock.remote_endpoint(ep_ec);
      if (!ep_ec) {
        c->remote = hostPort(ep);
        c->remote_host = ep.address().to_string();
      }
      std::lock_guard lock(mu);
      if (!makeRoom()) {
        beast::error_code ignored;
        c->sock.close(ignored);
        continue;
      }
      c->accepted = Clock::now();
      conns.insert(c);
      c->thread = std::thread([self = shared_from_this(), c] { self->serveConn(c); });
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    std::lock_guard lock(mu);
    accept_done = true;
    cv.notify_all();
  }

  void serveConn(const std::shared_ptr<Conn>& c);
  void closeConn(const std::shared_ptr<Conn>& c, bool linger);
  bool writeStream(Conn& c, const Response& resp, unsigned version);
};

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The status that refuses a request whose framing is not plain, or 0. A body
// is framed by exactly "chunked" or by a Content-Length: any other transfer
// coding (or a list of them) is one this server does not speak, and a proxy
// in front of it might have read the message otherwise.
int framingRefused(const bhttp::request_header<>& head) {
  int te = 0, host = 0;
  bool chunked_only = true;
  for (const auto& f : head) {
    if (f.name() == bhttp::field::transfer_encoding) {
      ++te;
      chunked_only =
          chunked_only && strutil::EqualFold(strutil::TrimSpace(std::string(f.value())), "chunked");
    } else if (f.name() == bhttp::field::host) {
      ++host;
    }
  }
  if (te > 0 && (te > 1 || !chunked_only)) return 501;
  if (te > 0 && head.find(bhttp::field::content_length) != head.end()) return 400;
  if (host > 1) return 400;
  return 0;
}

// Answers with the status alone and no further request on the connection.
void refuse(Conn& c, int status) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(res.result()));
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(c.sock, res, ec);
}

class ConnBody : public BodyReader {
 public:
  ConnBody(HttpServer::Impl& srv, Conn& c, beast::flat_buffer& buf, Parser& p, bool expect_continue)
      : srv_(srv), c_(c), buf_(buf), p_(p), expect_continue_(expect_continue) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return Fail(failed_);
    if (n == 0 || p_.is_done()) return size_t{0};
    if (expect_continue_) {
      expect_continue_ = false;
      continue_sent_ = true;
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      beast::error_code ec;
      bhttp::write(c_.sock, cont, ec);
      if (ec) return fail(ec);
    }
    auto now = Clock::now();
    if (!started_) {
      started_ = true;
      if (srv_.opt.BodyTimeout.count() > 0) until_ = now + srv_.opt.BodyTimeout;
    }
    for (;;) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      beast::error_code ec;
      // A body that stalls is cut like a header that does, and one that
      // takes too long as a whole too.
      srv_.setDeadline(c_, std::min(until_, Clock::now() + srv_.stall()));
      bhttp::read(c_.sock, buf_, p_, ec);
      srv_.setDeadline(c_, Clock::time_point::max());
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return fail(ec);
      size_t got = n - p_.get().body().size;
      taken_ += got;
      if (srv_.opt.MaxBodyBytes > 0 && taken_ > srv_.opt.MaxBodyBytes) {
        failed_ =
            Errorf("read request body: longer than %d bytes", static_cast<int64_t>(srv_.opt.MaxBodyBytes));
        return Fail(failed_);
      }
      if (got > 0 || p_.is_done()) return got;
    }
  }

  bool Failed() const { return static_cast<bool>(failed_); }
  // The client still waits for our word before it sends the body.
  bool BodyWithheld() const { return expect_continue_ && !continue_sent_; }

 private:
  Result<size_t> fail(const beast::error_code& ec) {
    failed_ = Errorf("read request body: %s", ec.message());
    return Fail(failed_);
  }
  HttpServer::Impl& srv_;
  Conn& c_;
  beast::flat_buffer& buf_;
  Parser& p_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool started_ = false;
  Clock::time_point until_ = Clock::time_point::max();
  uint64_t taken_ = 0;
  Error failed_;
};

class ConnStream : public StreamWriter {
 public:
  explicit ConnStream(Conn& c) : c_(c) {}
  bool Write(std::string_view data) override {
    if (failed_) return false;
    beast::error_code ec;
    asio::write(c_.sock, asio::buffer(data.data(), data.size()), ec);
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }

 private:
  Conn& c_;
  bool failed_ = false;
};

}  // namespace

void HttpServer::Impl::closeConn(const std::shared_ptr<Conn>& c, bool linger) {
  beast::error_code ec;
  if (linger) {
    // Half-close and read what the client still sends for a moment, so that
    // closing with unread data does not reset the connection before the
    // client has read our answer.
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(*c, Clock::now() + opt.LingerTime);
    char sink[4096];
    for (size_t drained = 0; !ec && (opt.LingerBytes == 0 || drained < opt.LingerBytes);)
      drained += c->sock.read_some(asio::buffer(sink), ec);
  }
  std::lock_guard lock(mu);
  conns.erase(c);
  ended.push_back(c);
  c->sock.close(ec);
  cv.notify_all();
}

bool HttpServer::Impl::writeStream(Conn& c, const Response& resp, unsigned version) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.Status), version};
  res.set(bhttp::field::date, timeutil::FormatHTTPDate(Now()));
  if (!resp.ContentType.empty()) res.set(bhttp::field::content_type, resp.ContentType);
  for (const auto& [k, v] : resp.Headers) res.insert(k, v);
  res.set(bhttp::field::connection, "close");
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  beast::error_code ec;
  bhttp::write_header(c.sock, sr, ec);
  if (ec) return false;
  ConnStream w(c);
  resp.Stream(w);
  return true;
}

void HttpServer::Impl::serveConn(const std::shared_ptr<Conn>& c) {
  // Reads fill what room the buffer has: room for large reads keeps a big
  // document from arriving in small pieces.
  beast::flat_buffer buf;
  buf.reserve(kReadBuffer);
  bool linger = false;
  for (;;) {
    if (!enterIdle(*c)) break;
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.MaxHeaderBytes, kHeaderLimit)));
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bhttp::read_header(c->sock, buf, p, ec);
    enterActive(*c);
    if (ec) {
      // A request that is not HTTP gets its answer; a client that went away
      // or a header that took too long gets none.
      static const auto& http_errors = beast::error_code(bhttp::error::end_of_stream).category();
      if (ec != bhttp::error::end_of_stream && ec.category() == http_errors) {
        refuse(*c, 400);
        linger = true;
      }
      break;
    }
    auto& head = p.get();
    if (int refused = framingRefused(head)) {
      refuse(*c, refused);
      linger = true;
      break;
    }
    Request r;
    r.Method = std::string(head.method_string());
    r.Target = std::string(head.target());
    r.Version = static_cast<int>(head.version());
    for (const auto& f : head) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.RemoteAddr = c->remote;
    r.RemoteHost = c->remote_host;
    r.Trust = [this, c] { trust(*c); };
    std::string_view raw_path = r.Target;
    raw_path = raw_path.substr(0, raw_path.find('?'));
    bool expect =
        strutil::EqualFold(strutil::TrimSpace(r.Header("Expect")), "100-continue") && r.Version >= 11;
    ConnBody body(*this, *c, buf, p, expect);
    r.Body = &body;

    Response resp;
    if (!unescapePath(raw_path, r.Path)) {
      resp = {400, "text/plain; charset=utf-8", "400 Bad Request"};
    } else if (opt.MaxBodyBytes > 0 && p.content_length() && *p.content_length() > opt.MaxBodyBytes) {
      resp = {413, "text/plain; charset=utf-8", "413 Request Entity Too Large"};
      resp.Close = true;
    } else {
      resp = handler(r);
    }
    if (resp.Stream) {
      // The answer may last as long as the stream does.
      setDeadline(*c, Clock::time_point::max());
      linger = false;
      if (writeStream(*c, resp, head.version()) && !p.is_done()) linger = true;
      break;
    }

    bool keep = head.keep_alive() && !isStopping() && !resp.Close;
    if (body.Failed()) {
      keep = false;
    } else if (!p.is_done()) {
      if (body.BodyWithheld() || resp.Close) {
        keep = false;
      } else {
        // Read away a small rest so that the connection stays usable.
        std::vector<char> sink(64 << 10);
        size_t drained = 0;
        while (!p.is_done() && drained < kDrainLimit) {
          auto got = body.Read(sink.data(), sink.size());
          if (!got) break;
          drained += *got;
        }
        if (!p.is_done()) keep = false;
      }
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.Status), head.version()};
    res.set(bhttp::field::date, timeutil::FormatHTTPDate(Now()));
    if (!resp.ContentType.empty()) res.set(bhttp::field::content_type, resp.ContentType);
    if (resp.ContentType.starts_with("text/plain")) res.set("X-Content-Type-Options", "nosniff");
    for (const auto& [k, v] : resp.Headers) res.set(k, v);
    res.body() = std::move(resp.Body);
    res.keep_alive(keep);
    res.prepare_payload();
    if (opt.WriteTimeout.count() > 0) setDeadline(*c, Clock::now() + opt.WriteTimeout);
    beast::error_code wec;
    bhttp::write(c->sock, res, wec);
    setDeadline(*c, Clock::time_point::max());
    if (wec) break;
    if (!keep) {
      linger = !p.is_done();
      break;
    }
  }
  closeConn(c, linger);
}

HttpServer::HttpServer(Handler h, Options opt) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  impl_->opt = opt;
}

HttpServer::~HttpServer() {
  Shutdown();
}

Error HttpServer::Listen(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Errorf("listen tcp %s: %w", addr, hp.error());
  auto [host, port_text] = *hp;
  unsigned long port = 0;
  if (!port_text.empty()) {
    char* end = nullptr;
    errno = 0;
    port = std::strtoul(port_text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || port > 65535) return Errorf("listen tcp %s: unknown port", addr);
  }
  beast::error_code ec;
  asio::ip::address ip;
  if (strutil::EqualFold(host, "localhost") || host.empty()) {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) return Errorf("listen tcp %s: not an IP address", addr);
  }
  if (!ip.is_loopback()) return Errorf("listen tcp %s: loopback addresses only", addr);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
#ifdef _WIN32
  a.open(ep.protocol(), ec);
  if (!ec) keepFromChildren(a.native_handle());
#else
  // Close-on-exec from its creation: no program this process starts holds it.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp %s: socket: %s", addr, lowerFirst(std::strerror(errno)));
  a.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
#endif
    // Elsewhere address reuse lets a restart bind at once past the old
    // connections' TIME_WAIT; Windows does that by default, and its
    // SO_REUSEADDR would instead let a second listener share a port that is in
    // use (so neither it nor exclusive use, which can hold the port through
    // TIME_WAIT, is set there).
#ifndef _WIN32
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) a.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    // The same words on every system (Windows' own text for it varies).
    if (ec == asio::error::address_in_use) return Errorf("listen tcp %s: bind: address already in use", addr);
    return Errorf("listen tcp %s: bind: %s", addr, lowerFirst(ec.message()));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return Errorf("listen tcp %s: listen: %s", addr, lowerFirst(ec.message()));
  }
  auto local = a.local_endpoint(ec);
  impl_->addr = hostPort(local);
  impl_->port = local.port();
  return {};
}

std::string HttpServer::Addr() const {
  return impl_->addr;
}

int HttpServer::Port() const {
  return impl_->port;
}

void HttpServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serving || impl_->stopping || !impl_->acceptor.is_open()) return;
    impl_->serving = true;
    impl_->accept_done = false;
    impl_->watch_done = false;
  }
  impl_->watch_thread = std::thread([self = impl_] { self->watch(); });
  impl_->accept_thread = std::thread([self = impl_] { self->acceptLoop(); });
}

void HttpServer::Shutdown() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    if (s.serving && !s.accept_done) {
      // One connection of our own wakes the accepting task, which then sees
      // that the server is stopping.
      beast::error_code ec;
      tcp::socket wake(s.ioc);
      auto ep = s.acceptor.local_endpoint(ec);
      if (!ec) wake.connect(ep, ec);
      if (ec) s.acceptor.close(ec);  // could not connect: closing wakes it too
    }
    for (const auto& c : s.conns) {
      if (c->idle) s.cutLocked(*c);
    }
    s.cv.notify_all();
  }
  if (!s.serving) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return;
  }
  auto until = Clock::now() + s.opt.ShutdownGrace;
  s.cv.wait_until(lock, until, [&] { return s.conns.empty() && s.accept_done; });
  for (const auto& c : s.conns) s.cutLocked(*c);
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.conns.empty() && s.accept_done && s.watch_done; });
  lock.unlock();
  if (s.accept_thread.joinable()) s.accept_thread.join();
  if (s.watch_thread.joinable()) s.watch_thread.join();
  s.reap();
}

}  // namespace tarnel::net::web
