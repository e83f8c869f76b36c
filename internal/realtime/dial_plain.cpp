// The WebSocket connection over plain TCP.
#include "internal/realtime/wsconn_open.hpp"

namespace tarnel::realtime::detail {

Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                        const std::string& proxy) {
  auto conn = std::make_unique<WsConn<PlainWS>>();
  if (Error e = conn->open(ctx, target, opt, proxy)) return Fail(e);
  return std::unique_ptr<Conn>(std::move(conn));
}

// Reading and writing are instantiated in dial_plain_io.cpp.
template class WsConn<PlainWS>;

}  // namespace tarnel::realtime::detail
