// WsConn's reading, writing and closing: see wsconn.hpp.
#pragma once

#include "internal/realtime/wsconn.hpp"

namespace tarnel::realtime::detail {

// Waits in await() until the handler has run; text is shared so that the handler and this caller
// both hold it. The final true makes a cancelled context start the closing handshake, whereas a
// timeout aborts the socket, so no later read can succeed after either.
template <typename WS>
Result<std::string> WsConn<WS>::Read(const Context& ctx, Duration timeout) {
  auto text = std::make_shared<std::string>();
  Error err = await(
      ctx, timeout, "read",
      [this, text](auto done) {
        // buffer_ belongs to the connection, and Beast appends to it, so a leftover would run into
        // the next message. Reads take no lock: callers must keep to one at a time.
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

template <typename WS>
Error WsConn<WS>::Write(const Context& ctx, std::string_view text, Duration timeout) {
  // Beast allows one async_write at a time, so the lock is held until this one ends. Waiting for
  // the lock does not count towards timeout.
  std::lock_guard lane(writeMu_);
  auto data = std::make_shared<std::string>(text);
  return await(ctx, timeout, "write", [this, data](auto done) {
    ws_.async_write(asio::buffer(*data), [data, done](beast::error_code ec, size_t) { done(ec); });
  });
}

template <typename WS>
void WsConn<WS>::Close(uint16_t code, std::string_view reason) {
  // Lets a running Write finish first. Must not be called on the I/O thread, which has to run
  // startClose while this waits.
  std::lock_guard lane(writeMu_);
  websocket::close_reason why(static_cast<websocket::close_code>(code),
                              beast::string_view(reason.data(), reason.size()));
  asio::post(io_, [this, why] { startClose(why); });
  std::unique_lock lock(closeW_->mu);
  closeW_->cv.wait(lock, [&] { return closeW_->done; });
}

template <typename WS>
void WsConn<WS>::startClose(const websocket::close_reason& why) {
  // The first close wins, whether from Close or a cancelled read; a later code and reason are
  // dropped.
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
  // A silent peer holds the close for at most two seconds: abort() then ends async_close, whose
  // handler still runs finish and wakes Close.
  timer->expires_after(2s);
  timer->async_wait([this](beast::error_code ec) {
    if (!ec) abort();
  });
  ws_.async_close(why, [timer, finish](beast::error_code) {
    timer->cancel();
    finish();
  });
}

}  // namespace tarnel::realtime::detail
