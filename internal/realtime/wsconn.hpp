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

// The definitions of its members are split in two parts, each included by the
// units that instantiate it: wsconn_open.hpp (dialing and the handshakes) and
// wsconn_io.hpp (reading, writing and closing). One stream kind's Beast code
// takes minutes to build in a single unit.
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

  Result<std::string> Read(const Context& ctx, Duration timeout) override;

  Error Write(const Context& ctx, std::string_view text, Duration timeout) override;

  void Close(uint16_t code, std::string_view reason) override;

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
  void startClose(const websocket::close_reason& why);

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

using PlainWS = websocket::stream<beast::tcp_stream>;

}  // namespace tarnel::realtime::detail
