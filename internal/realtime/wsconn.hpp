// The WebSocket connection over Boost.Beast. Every socket operation runs on
// the connection's own I/O thread; callers wait for it, and their context's
// end or a deadline closes the socket, which ends the operation.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/realtime/dial_endpoint.hpp"

namespace tarnel::realtime::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <typename WS>
class WsConn final : public Conn {
 public:
  template <typename... A>
  explicit WsConn(A&&... stream_args)
      : guard_(asio::make_work_guard(io_)), ws_(io_, std::forward<A>(stream_args)...), resolver_(io_) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WsConn() override {
    asio::post(io_, [this] { abort(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  Error open(const Context& ctx, const Endpoint& target, const DialOptions& opt, const std::string& proxy);

  void SetReadLimit(size_t bytes) override {
    asio::post(io_, [this, bytes] { ws_.read_message_max(bytes); });
  }

  Result<std::string> Read(const Context& ctx, Duration timeout) override {
    auto text = std::make_shared<std::string>();
    Error err = await(
        ctx, timeout, "read",
        [this, text](auto done) {
          buffer_.clear();
          ws_.async_read(buffer_, [this, text, done](beast::error_code ec, size_t) {
            if (!ec) *text = beast::buffers_to_string(buffer_.data());
            buffer_.clear();
            done(ec);
          });
        },
        true);
    if (err) return Fail(err);
    return std::move(*text);
  }

  Error Write(const Context& ctx, std::string_view text, Duration timeout) override {
    std::lock_guard lane(writeMu_);
    auto data = std::make_shared<std::string>(text);
    return await(ctx, timeout, "write", [this, data](auto done) {
      ws_.async_write(asio::buffer(*data), [data, done](beast::error_code ec, size_t) { done(ec); });
    });
  }

  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard lane(writeMu_);
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    asio::post(io_, [this, why] { startClose(why); });
    std::unique_lock lock(closeW_->mu);
    closeW_->cv.wait(lock, [&] { return closeW_->done; });
  }

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool timed_out = false;
    beast::error_code ec;
  };

  // Closes the socket: every pending operation ends. On the I/O thread.
  void abort() {
    closed_ = true;
    resolver_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // The closing handshake, once, bounded in time; then the socket is closed.
  // On the I/O thread. Beast queues it behind a write in progress.
  void startClose(const websocket::close_reason& why) {
    if (closing_) return;
    closing_ = true;
    auto finish = [this] {
      abort();
      std::lock_guard lock(closeW_->mu);
      closeW_->done = true;
      closeW_->cv.notify_all();
    };
    if (closed_ || !ws_.is_open()) return finish();
    auto timer = std::make_shared<asio::steady_timer>(io_);
    timer->expires_after(2s);
    timer->async_wait([this](beast::error_code ec) {
      if (!ec) abort();
    });
    ws_.async_close(why, [timer, finish](beast::error_code) {
      timer->cancel();
      finish();
    });
  }

  // Starts op on the I/O thread and waits for its end.
  template <typename Start>
  Error await(const Context& ctx, Duration timeout, const char* what, Start start,
              bool close_on_cancel = false) {
    auto w = std::make_shared<Waiter>();
    auto timer = std::make_shared<asio::steady_timer>(io_);
    auto done = [w, timer](beast::error_code ec) {
      timer->cancel();
      std::lock_guard lock(w->mu);
      w->ec = ec;
      w->done = true;
      w->cv.notify_all();
    };
    asio::post(io_, [this, w, timer, timeout, start, done] {
      timer->expires_after(timeout);
      timer->async_wait([this, w](beast::error_code ec) {
        if (ec) return;
        {
          std::lock_guard lock(w->mu);
          w->timed_out = true;
        }
        abort();
      });
      start(done);
    });
    // A reader told to stop ends the connection as a peer should; anything
    // else in progress is cut off.
    DoneHook hook = ctx.OnDone([this, close_on_cancel] {
      asio::post(io_, [this, close_on_cancel] {
        if (close_on_cancel) {
          startClose(websocket::close_reason(websocket::close_code::normal, "bye"));
        } else {
          abort();
        }
      });
    });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done; });
    lock.unlock();
    hook.Release();
    if (Error e = ctx.Err()) return e;
    if (w->timed_out) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
      return Errorf("realtime: %s: timed out after %d ms", what, static_cast<int64_t>(ms));
    }
    if (w->ec) return Errorf("realtime: %s: %s", what, w->ec.message());
    return {};
  }

  Error tunnel(const Context& ctx, const Endpoint& target, const std::string& proxy, Duration left);
  // The TLS stream's handshake, checking the peer's name; defined beside the
  // one TLS stream kind, so that plain connections need no TLS library.
  Error handshakeTLS(const Context& ctx, const Endpoint& target, Duration left);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  WS ws_;
  tcp::resolver resolver_;
  beast::flat_buffer buffer_;
  std::mutex writeMu_;
  bool closed_ = false;   // on the I/O thread
  bool closing_ = false;  // on the I/O thread
  std::shared_ptr<Waiter> closeW_ = std::make_shared<Waiter>();
  std::thread thread_;
};

template <typename WS>
Error WsConn<WS>::tunnel(const Context& ctx, const Endpoint& target, const std::string& proxy,
                         Duration left) {
  // CONNECT host:port through the proxy, with its credentials when it names any.
  std::string_view p = proxy;
  size_t sep = p.find("://");
  std::string_view authority = sep == std::string_view::npos ? p : p.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string credentials;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    credentials = percentDecode(userinfo.substr(0, colon)) + ":" +
                  (colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1)));
  }
  auto req = std::make_shared<http::request<http::empty_body>>(http::verb::connect, target.hostHeader(), 11);
  std::string hp = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  hp += ":" + target.port;
  req->target(hp);
  req->set(http::field::host, hp);
  if (!credentials.empty())
    req->set(http::field::proxy_authorization, "Basic " + crypto::Base64Encode(credentials));
  auto& sock = beast::get_lowest_layer(ws_);
  if (Error e = await(ctx, left, "proxy CONNECT", [&sock, req](auto done) {
        http::async_write(sock, *req, [req, done](beast::error_code ec, size_t) { done(ec); });
      }))
    return e;
  auto parser = std::make_shared<http::response_parser<http::empty_body>>();
  parser->skip(true);  // a CONNECT reply has no body
  auto buf = std::make_shared<beast::flat_buffer>();
  if (Error e = await(ctx, left, "proxy CONNECT", [&sock, parser, buf](auto done) {
        http::async_read(sock, *buf, *parser,
                         [parser, buf, done](beast::error_code ec, size_t) { done(ec); });
      }))
    return e;
  unsigned status = parser->get().result_int();
  if (status != 200)
    return Errorf("realtime: proxy CONNECT: the proxy answered %d", static_cast<int64_t>(status));
  return {};
}

template <typename WS>
Error WsConn<WS>::open(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                       const std::string& proxy) {
  Duration left = 20s;
  if (auto d = ctx.Deadline()) left = std::max<Duration>(*d - std::chrono::steady_clock::now(), 1ms);

  Endpoint hop = target;
  if (!proxy.empty()) {
    Result<Endpoint> p = parseAddress(proxy, "http", "https");
    if (!p) return Errorf("realtime: proxy: %w", p.error());
    hop = *p;
  }
  auto results = std::make_shared<tcp::resolver::results_type>();
  if (Error e = await(ctx, left, "resolve", [this, &hop, results](auto done) {
        resolver_.async_resolve(hop.host, hop.port,
                                [results, done](beast::error_code ec, tcp::resolver::results_type r) {
                                  *results = std::move(r);
                                  done(ec);
                                });
      }))
    return Wrap(e, "dial " + target.hostHeader());
  auto& sock = beast::get_lowest_layer(ws_);
  if (Error e = await(ctx, left, "connect", [&sock, results](auto done) {
        sock.async_connect(*results, [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
      }))
    return Wrap(e, "dial " + hop.hostHeader());
  sock.socket().set_option(tcp::no_delay(true));
  if (!proxy.empty()) {
    if (Error e = tunnel(ctx, target, proxy, left)) return e;
  }

  if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
    if (Error e = handshakeTLS(ctx, target, left)) return e;
  }

  ws_.set_option(websocket::stream_base::decorator(
      [ua = opt.UserAgent](websocket::request_type& req) { req.set(http::field::user_agent, ua); }));
  ws_.text(true);
  const std::string host = target.hostHeader();
  const std::string path = target.target;
  if (Error e = await(ctx, left, "WebSocket handshake",
                      [this, host, path](auto done) { ws_.async_handshake(host, path, done); }))
    return e;
  return {};
}

}  // namespace tarnel::realtime::detail
