/*
 * Runs a WebSocket server on a loopback port, with every handler on one I/O thread, so that tests
 * can play the Pusher side of a connection. An accepted socket goes through the handshake, an
 * optional established event and then a read loop that records each text and can answer
 * subscriptions. Outgoing text, from those handlers or posted by the public methods, passes
 * through an outbox per connection. Test threads share the connection list, received texts and
 * close details with the I/O thread under one mutex, and WaitFor sleeps on the matching condition
 * variable.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/pusher/pusher.hpp"

namespace tarnel::pusher {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct ScriptedServer::Impl : std::enable_shared_from_this<ScriptedServer::Impl> {
  struct Connection {
    explicit Connection(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;  // on the I/O thread
    // True from the start of a write until the outbox drains or a write fails; a Beast stream
    // allows only one outstanding write.
    bool writing = false;
    // Set once the handshake succeeds and cleared when a read fails. It has no lock because only
    // handlers on the I/O thread touch it.
    bool open = false;
    std::vector<std::string> received;  // under mu
    uint16_t close_code = 0;
    std::string close_reason;
  };

  ScriptedOptions opt;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // In accept order, under mu. Closed connections stay listed until the destructor, so a
  // connection's number stays the same.
  std::vector<std::shared_ptr<Connection>> conns;

  void changed() { cv.notify_all(); }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // Closing the acceptor completes this handler with an error, which ends the accept chain.
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(s));
      {
        std::lock_guard lock(self->mu);
        // Listed before the handshake, so Connections() also counts a socket whose handshake is
        // pending or has failed.
        self->conns.push_back(c);
      }
      self->changed();
      c->ws.async_accept([self, c](beast::error_code aec) {
        if (aec) return;
        c->open = true;
        c->ws.text(true);
        if (self->opt.SendEstablished) {
          nlohmann::json inner = {{"socket_id", self->opt.SocketID},
                                  {"activity_timeout", self->opt.ActivityTimeout}};
          // The data is either a nested object or a string that holds JSON:
          // {"data":{"socket_id":"1.2"}} against {"data":"{\"socket_id\":\"1.2\"}"}.
          nlohmann::json data = self->opt.DataAsObject ? inner : nlohmann::json(inner.dump());
          self->send(c, nlohmann::json{{"event", "pusher:connection_established"}, {"data", data}}.dump());
        }
        self->read(c);
      });
      // The next accept starts without waiting for this handshake, so a slow client does not hold
      // up others.
      self->accept();
    });
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->ws.async_read(c->buffer, [self = shared_from_this(), c](beast::error_code ec, size_t) {
      if (ec) {
        c->open = false;
        {
          std::lock_guard lock(self->mu);
          // The code comes from the peer's close frame; a connection that drops without one leaves
          // it at 0.
          c->close_code = static_cast<uint16_t>(c->ws.reason().code);
          c->close_reason = std::string(c->ws.reason().reason.c_str());
        }
        self->changed();
        return;
      }
      std::string text = beast::buffers_to_string(c->buffer.data());
      // async_read appends to the buffer, so without this the next message would begin with the
      // previous one.
      c->buffer.clear();
      {
        std::lock_guard lock(self->mu);
        c->received.push_back(text);
      }
      self->changed();
      // With exceptions off, bad JSON gives a discarded value that is not an object: the text is
      // recorded but gets no answer.
      auto f = nlohmann::json::parse(text, nullptr, false);
      if (self->opt.AcceptSubscriptions && f.is_object() && f.value("event", "") == "pusher:subscribe") {
        std::string channel;
        if (f.contains("data") && f["data"].is_object()) channel = f["data"].value("channel", "");
        self->send(
            c,
            nlohmann::json{{"event", "pusher_internal:subscription_succeeded"}, {"channel", channel}}.dump());
      }
      self->read(c);
    });
  }

  // On the I/O thread: one write at a time.
  void send(const std::shared_ptr<Connection>& c, std::string text) {
    c->outbox.push_back(std::move(text));
    if (!c->writing) flush(c);
  }
  void flush(const std::shared_ptr<Connection>& c) {
    // Text queued before the handshake completes stays in the outbox until a later send finds the
    // connection open.
    if (c->outbox.empty() || !c->open) {
      c->writing = false;
      return;
    }
    c->writing = true;
    // The write refers to the front string's own storage, so that string is popped only in the
    // handler. A push_back on the deque meanwhile does not move it.
    c->ws.async_write(asio::buffer(c->outbox.front()),
                      [self = shared_from_this(), c](beast::error_code ec, size_t) {
                        c->outbox.pop_front();
                        if (ec) {
                          c->writing = false;
                          return;
                        }
                        self->flush(c);
                      });
  }

  std::shared_ptr<Connection> latest() const {
    std::lock_guard lock(mu);
    return conns.empty() ? nullptr : conns.back();
  }
  // Connections count from 1, and 0 means the latest. With three of them, at(1) is the first,
  // at(0) and at(3) are the third, and at(4) or at(-1) is null.
  std::shared_ptr<Connection> at(int n) const {
    std::lock_guard lock(mu);
    if (n == 0) return conns.empty() ? nullptr : conns.back();
    if (n < 1 || static_cast<size_t>(n) > conns.size()) return nullptr;
    return conns[n - 1];
  }
};

ScriptedServer::ScriptedServer(ScriptedOptions opt) : impl_(std::make_shared<Impl>()) {
  impl_->opt = std::move(opt);
  // Port 0 lets the system choose a free port, which Port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The first accept must be pending before the thread starts, since run() returns at once when
  // there is no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedServer::~ScriptedServer() {
  // With the listener and every socket closed, each pending handler ends
  // without starting another, and the I/O thread runs out of work.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lock(impl->mu);
    for (auto& c : impl->conns) beast::get_lowest_layer(c->ws).socket().close(ec);
  });
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->conns.clear();
}

uint16_t ScriptedServer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

int ScriptedServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

// True means the text was queued for the latest connection, not that it was written; false means
// nobody has connected yet.
bool ScriptedServer::Send(const std::string& text) {
  auto c = impl_->latest();
  if (!c) return false;
  asio::post(impl_->io, [impl = impl_, c, text] { impl->send(c, text); });
  return true;
}

void ScriptedServer::Close(uint16_t code, const std::string& reason) {
  auto c = impl_->latest();
  if (!c) return;
  asio::post(impl_->io, [c, code, reason] {
    if (!c->open) return;
    c->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                      [c](beast::error_code) {});
  });
}

std::vector<std::string> ScriptedServer::Received(int conn) const {
  // at() takes and releases mu itself, so it has to run before the lock below: std::mutex is not
  // recursive.
  auto c = impl_->at(conn);
  std::lock_guard lock(impl_->mu);
  return c ? c->received : std::vector<std::string>{};
}

uint16_t ScriptedServer::CloseCode(int conn) const {
  auto c = impl_->at(conn);
  std::lock_guard lock(impl_->mu);
  // 0 stands both for a connection that has not closed and for a number that does not exist.
  return c ? c->close_code : 0;
}

std::string ScriptedServer::CloseReason(int conn) const {
  auto c = impl_->at(conn);
  std::lock_guard lock(impl_->mu);
  return c ? c->close_reason : "";
}

bool ScriptedServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  while (true) {
    // The predicate runs unlocked because it may call Received, CloseCode and the like, which take
    // mu. It runs at least once, even with a zero timeout.
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    // A change that lands between the predicate and this wait notifies nobody, so each wait is
    // capped at 50 ms before the predicate runs again. A 120 ms timeout with no changes wakes at
    // about 50, 100 and 120 ms.
    if (impl_->cv.wait_until(
            lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return false;
  }
}

}  // namespace tarnel::pusher
