// Whether a printer answers on a printing port: one TCP dial after the other,
// each bounded by its own time-out and by the caller's context.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/maint/maint.hpp"

namespace tarnel::maint {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool dial(const Context& parent, const std::string& host, int port, Duration each) {
  auto [ctx, cancel] = WithTimeout(parent, each);
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  bool ok = false;
  bool done = false;
  resolver.async_resolve(
      host, std::to_string(port),
      [&](const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
        if (ec || done) {
          done = true;
          return;
        }
        asio::async_connect(socket, found, [&](const boost::system::error_code& cec, const tcp::endpoint&) {
          done = true;
          ok = !cec;
        });
      });
  // The context's end (its deadline or the caller's cancellation) stops the dial.
  while (!done && !ctx.Err()) {
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  resolver.cancel();
  return ok;
}

}  // namespace

bool printerAnswersOn(const Context& ctx, const std::string& host, const std::vector<int>& ports,
                      Duration each) {
  if (host.empty()) return false;
  for (int port : ports) {
    if (ctx.Err()) return false;
    if (dial(ctx, host, port, each)) return true;
  }
  return false;
}

bool printerAnswers(const Context& ctx, const std::string& host) {
  return printerAnswersOn(ctx, host, {9100, 631, 515}, std::chrono::seconds(2));
}

}  // namespace tarnel::maint
