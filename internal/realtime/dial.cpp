// Dialing a WebSocket address: the address and proxy are read here; the
// plain and TLS connections are built in dial_plain.cpp and dial_tls.cpp.
#include "internal/api/proxy.hpp"
#include "internal/base/strutil.hpp"
#include "internal/realtime/dial_endpoint.hpp"
#include "internal/realtime/realtime.hpp"

namespace tarnel::realtime {
namespace detail {

Result<Endpoint> parseAddress(std::string_view url, std::string_view want_a, std::string_view want_b) {
  Endpoint e;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Errorf("realtime: %q is not an address", url));
  std::string scheme = strutil::ToLower(url.substr(0, sep));
  if (scheme != want_a && scheme != want_b) return Fail(Errorf("realtime: %q: unsupported scheme", url));
  e.tls = scheme == "wss" || scheme == "https";
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  e.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!e.target.empty() && e.target.front() == '?') e.target = "/" + e.target;
  // User information is dropped. The last '@' is the separator, so an earlier one counts as part
  // of it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Brackets come first because an IPv6 host has colons of its own, which the search for a port
  // below would split on.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("realtime: %q is not an address", url));
    e.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() == ':') e.port = std::string(authority.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) e.port = std::string(authority.substr(colon + 1));
  }
  if (e.host.empty()) return Fail(Errorf("realtime: %q names no host", url));
  // Covers both "h" and "h:", where the text after the colon is empty.
  if (e.port.empty()) e.port = e.tls ? "443" : "80";
  return e;
}

// An escape that is cut short or has non-hex digits is copied as it stands: "%41" gives "A", while
// "%4" and "%zz" stay unchanged. '+' is not turned into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace detail

// The address is parsed before the proxy is looked up, so a bad one fails early. The options'
// Proxy function replaces the environment's lookup, and an empty result means a direct connection.
Result<std::unique_ptr<Conn>> DialWebSocket(const Context& ctx, const std::string& url,
                                            const DialOptions& opt) {
  Result<detail::Endpoint> target = detail::parseAddress(url, "ws", "wss");
  if (!target) return Fail(target.error());
  Result<std::string> proxy = opt.Proxy ? opt.Proxy(url) : api::EnvironmentProxy(url);
  if (!proxy) return Fail(Errorf("realtime: proxy: %w", proxy.error()));
  return target->tls ? detail::DialTLS(ctx, *target, opt, *proxy)
                     : detail::DialPlain(ctx, *target, opt, *proxy);
}

}  // namespace tarnel::realtime
