// What the WebSocket dialer's units share: the parsed address and the two
// connection kinds, each compiled in a unit of its own because every Beast
// stream instantiation is heavy to build.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/realtime/realtime.hpp"

namespace tarnel::realtime::detail {

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string hostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (tls ? "443" : "80")) h += ":" + port;
    return h;
  }
};

// scheme://host[:port]/rest, with "[v6]" hosts; the scheme must be one of the two.
Result<Endpoint> parseAddress(std::string_view url, std::string_view want_a, std::string_view want_b);
std::string percentDecode(std::string_view s);

// Opens a connection to target, through proxy when it is not empty.
Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                        const std::string& proxy);
Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                      const std::string& proxy);

}  // namespace tarnel::realtime::detail
