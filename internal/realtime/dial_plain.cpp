// The WebSocket connection over plain TCP.
#include "internal/realtime/wsconn.hpp"

namespace tarnel::realtime::detail {

Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                        const std::string& proxy) {
  auto conn = std::make_unique<WsConn<websocket::stream<beast::tcp_stream>>>();
  if (Error e = conn->open(ctx, target, opt, proxy)) return Fail(e);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tarnel::realtime::detail
