// The standard proxy variables, as the push channel honours them.
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "internal/base/strutil.hpp"
#include "internal/realtime/realtime.hpp"

namespace tarnel::realtime {
namespace {

// A variable set to the empty string counts as unset, so an empty upper-case one falls through to
// the lower-case name. With both filled, the upper-case one wins.
std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

bool loopback(const std::string& host) {
  if (strutil::EqualFold(host, "localhost") || strutil::HasSuffixFold(host, ".localhost")) return true;
  // Most hosts are names, not addresses, so the parse reports failure through ec instead of
  // throwing; a name that does not parse is simply not a loopback address.
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// host (lower case, no brackets) and port of a ws:// or wss:// address.
void hostPort(std::string_view url, std::string& host, std::string& port, bool& tls) {
  size_t sep = url.find("://");
  std::string scheme = strutil::ToLower(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  tls = scheme == "wss" || scheme == "https";
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The host starts after the last '@', so a password holding one is skipped whole. The path was
  // cut off first, which keeps an '@' in it from being taken for this one.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    rest = close == std::string_view::npos ? "" : rest.substr(close + 1);
    port = rest.starts_with(":") ? std::string(rest.substr(1)) : "";
  } else {
    size_t colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    port = colon == std::string_view::npos ? "" : std::string(rest.substr(colon + 1));
  }
  host = strutil::ToLower(host);
  if (port.empty()) port = tls ? "443" : "80";
}

// NO_PROXY: "*", or names (a name and its subdomains; a leading "." or "*."
// only the subdomains) and IP addresses, each optionally with ":port".
bool exempt(const std::string& list, const std::string& host, const std::string& port) {
  for (std::string entry : strutil::Split(list, ",")) {
    entry = strutil::ToLower(strutil::TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string want_port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') want_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      // Only an entry with exactly one colon is split: h:8080 becomes h and 8080, while a bare ::1
      // keeps its colons as an address.
      want_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!want_port.empty() && want_port != port) continue;
    if (entry.starts_with("*.")) entry = entry.substr(1);
    if (entry.front() == '.') {
      if (host.ends_with(entry)) return true;
      continue;
    }
    // The added dot makes the match end on whole labels: example.com covers a.example.com but not
    // notexample.com.
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> EnvironmentProxy(std::string_view url) {
  std::string host, port;
  bool tls = false;
  hostPort(url, host, port, tls);
  if (host.empty() || loopback(host)) return std::string();
  std::string proxy = tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::string();
  if (exempt(env("NO_PROXY", "no_proxy"), host, port)) return std::string();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  // Another proxy scheme is an error, not a fallback to a direct connection, so the caller learns
  // that the configured proxy cannot be used.
  if (!strutil::HasPrefixFold(proxy, "http://")) {
    return Fail(Errorf("realtime: proxy %q: only http:// proxies can carry the push channel", proxy));
  }
  return proxy;
}

}  // namespace tarnel::realtime
