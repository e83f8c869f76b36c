// The WebSocket connection over TLS on Windows. The Linux side runs TLS over
// OpenSSL, which the Windows build does not carry (its TLS is Schannel, in
// libcurl); until a Schannel stream takes its place, wss addresses fail
// plainly instead of connecting without a checked peer.
#include "internal/realtime/dial_endpoint.hpp"

namespace tarnel::realtime::detail {

Result<std::unique_ptr<Conn>> DialTLS(const Context&, const Endpoint& target, const DialOptions&,
                                      const std::string&) {
  return Fail(Errorf("realtime: dial %s: TLS WebSockets are not available in this Windows build",
                     target.hostHeader()));
}

}  // namespace tarnel::realtime::detail
