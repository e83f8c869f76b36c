/*
 * Decides which proxy, if any, a request goes through. ProxyFor turns the configured setting into
 * a function from URL to proxy address plus a description for people, and WithProxy puts both into
 * a client. With an empty setting the function asks the environment first and then the Windows
 * settings, applying the exemption list that belongs to each source. Throughout, an empty address
 * means a direct connection and an error means that no decision could be made. The environment and
 * the system's settings are read once per process and then kept.
 */
#include "internal/api/proxy.hpp"

#include <curl/curl.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/platform/registry.hpp"

namespace tarnel::api {

namespace {

// Shown in parseProxy's error as a pattern to follow; it is never used as a proxy.
constexpr std::string_view kExampleProxy = "http://proxy.local:8080";
constexpr std::string_view kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Owns one libcurl URL handle for the length of a scope. curl_url returns null when memory runs
// out, so users test h first.
struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
  // Gives nothing when the part is absent, which lets callers choose their own default.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    // Copied because libcurl allocated the text and it must go back through curl_free.
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// An address read as a URL with a host, or nothing.
bool readsAsAddress(const std::string& text) {
  URLHandle u;
  if (u.h == nullptr) return false;
  // The flag accepts schemes that this libcurl cannot itself transfer; here the text only has to
  // parse.
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  std::optional<std::string> host = u.get(CURLUPART_HOST);
  return host && !host->empty();
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

// ---- IP addresses and ranges of NO_PROXY ----

struct IP {
  std::array<unsigned char, 16> bytes{};
  int len = 0;  // 4 or 16; 0: not an address
};

// Reads a literal address and never looks up a name; for a host name len stays 0, which callers
// use as the test for "not an address".
IP parseIP(std::string_view s) {
  IP ip;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 address.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.len = 4;
    }
  }
  return ip;
}

bool isLoopback(const IP& ip) {
  if (ip.len == 4) return ip.bytes[0] == 127;
  if (ip.len == 16) {
    for (int i = 0; i < 15; ++i)
      if (ip.bytes[i] != 0) return false;
    return ip.bytes[15] == 1;
  }
  return false;
}

bool inRange(const IP& ip, const IP& net, int bits) {
  if (ip.len != net.len) return false;
  int whole = bits / 8;
  if (std::memcmp(ip.bytes.data(), net.bytes.data(), whole) != 0) return false;
  int rest = bits % 8;
  // Needed before the last step: with /128 whole is 16, one past the end of the array.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (net.bytes[whole] & mask);
}

// "host:port", "[v6]:port", "host", "v6" into host and port.
std::pair<std::string, std::string> splitHostPort(std::string_view entry) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
  // gives "::1" and "8080".
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    // Without a closing bracket the whole entry is taken as the host, with no port.
    if (close == std::string_view::npos) return {std::string(entry), ""};
    std::string host(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    if (rest.starts_with(':')) return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  size_t colon = entry.rfind(':');
  // More than one colon: a bare IPv6 address.
  if (colon == std::string_view::npos || entry.find(':') != colon) return {std::string(entry), ""};
  return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

// Whether NO_PROXY exempts host (lower case, no brackets) on port.
bool noProxyExempts(std::string_view list, const std::string& host, const std::string& port) {
  // Parsed once, as it decides for each entry whether addresses or names are compared.
  IP host_ip = parseIP(host);
  for (const std::string& raw : strutil::Split(list, ",")) {
    std::string entry = strutil::ToLower(strutil::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      IP net = parseIP(entry.substr(0, slash));
      std::string_view bits_text = std::string_view(entry).substr(slash + 1);
      char* end = nullptr;
      std::string bits_str(bits_text);
      long bits = std::strtol(bits_str.c_str(), &end, 10);
      if (net.len == 0 || bits_str.empty() || *end != '\0' || bits < 0 || bits > net.len * 8) continue;
      if (host_ip.len != 0 && inRange(host_ip, net, static_cast<int>(bits))) return true;
      continue;
    }
    auto [ehost, eport] = splitHostPort(entry);
    if (ehost.empty()) continue;
    // An entry with a port exempts that port alone; without one it covers them all.
    if (!eport.empty() && eport != port) continue;
    IP entry_ip = parseIP(ehost);
    if (entry_ip.len != 0) {
      if (host_ip.len == entry_ip.len && host_ip.bytes == entry_ip.bytes) return true;
      continue;
    }
    // "*.corp.lan" becomes ".corp.lan" and is then handled as a suffix.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    if (ehost.starts_with('.')) {
      if (host.ends_with(ehost)) return true;  // subdomains only
      continue;
    }
    // The added dot keeps the match on a label boundary: "corp.lan" covers "corp.lan" and
    // "a.corp.lan" but not "mycorp.lan".
    if (host == ehost || host.ends_with("." + ehost)) return true;
  }
  return false;
}

// An environment variable's proxy address: "http://" added when it reads
// better with it.
Result<std::string> envAddress(std::string_view value) {
  std::string text(value);
  // Text is taken as it stands only if it already names a scheme; "proxy.local:8080" goes on to
  // get one.
  if (text.find("://") != std::string::npos && readsAsAddress(text)) return text;
  std::string with = "http://" + text;
  if (readsAsAddress(with)) return with;
  return Fail(Errorf("invalid proxy address %q", text));
}

}  // namespace

// ---- the environment ----------------------------------------------------------

EnvProxyConfig envProxyConfig(const std::function<const char*(const char*)>& lookup) {
  // The upper-case name wins, and an empty value counts as unset, so the lower-case one is still
  // tried.
  auto either = [&](const char* upper, const char* lower) -> std::string {
    const char* v = lookup(upper);
    if (v == nullptr || *v == '\0') v = lookup(lower);
    return v ? std::string(v) : std::string();
  };
  EnvProxyConfig c;
  c.HTTPSProxy = either("HTTPS_PROXY", "https_proxy");
  c.NoProxy = either("NO_PROXY", "no_proxy");
  // CGI programs have REQUEST_METHOD set, and there HTTP_PROXY can hold the Proxy header of an
  // incoming request instead of a setting, so neither spelling is read.
  const char* cgi = lookup("REQUEST_METHOD");
  if (cgi == nullptr || *cgi == '\0') c.HTTPProxy = either("HTTP_PROXY", "http_proxy");
  return c;
}

// Picks the variable by the URL's scheme, then applies the exemptions. Empty means this source
// names no proxy for the URL.
Result<std::string> envProxyFor(const EnvProxyConfig& env, std::string_view url) {
  // The usual case, asked for by every request: no proxy in the environment.
  if (strutil::TrimSpace(env.HTTPSProxy).empty() && strutil::TrimSpace(env.HTTPProxy).empty())
    return std::string();
  Result<URLHost> u = urlHost(url);
  if (!u) return Fail(u.error());
  const std::string* proxy = nullptr;
  if (u->Scheme == "https" || u->Scheme == "wss") {
    proxy = &env.HTTPSProxy;
  } else if (u->Scheme == "http" || u->Scheme == "ws") {
    proxy = &env.HTTPProxy;
  }
  // Schemes other than http, https, ws and wss have no variable here and also end with an empty
  // answer.
  if (proxy == nullptr || strutil::TrimSpace(*proxy).empty()) return std::string();
  // The machine itself is reached directly even when NO_PROXY does not list it.
  if (u->Host == "localhost" || isLoopback(parseIP(u->Host))) return std::string();
  std::string port = u->Port.empty() ? defaultPort(u->Scheme) : u->Port;
  if (noProxyExempts(env.NoProxy, u->Host, port)) return std::string();
  // The address is checked last, so a malformed proxy raises no error for hosts that would not use
  // it.
  return envAddress(strutil::TrimSpace(*proxy));
}

// The environment is captured on the first call, and changes made to it afterwards are not seen.
Result<std::string> EnvironmentProxy(std::string_view url) {
  static const EnvProxyConfig env = [] {
    std::vector<std::unique_ptr<std::string>> held;  // each text outlives the reading of it
    return envProxyConfig([&held](const char* name) -> const char* {
      std::optional<std::string> v = sysenv::LookupEnv(name);
      if (!v) return nullptr;
      // Each string sits in its own allocation, so pointers already handed out stay valid when the
      // vector grows.
      held.push_back(std::make_unique<std::string>(std::move(*v)));
      return held.back()->c_str();
    });
  }();
  return envProxyFor(env, url);
}

Result<URLHost> urlHost(std::string_view url) {
  URLHandle u;
  if (u.h == nullptr) return Fail(NewError("api: out of memory"));
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(Errorf("api: %q is not a URL", text));
  }
  URLHost out;
  // Scheme and host are lowered because the comparisons with them are exact.
  out.Scheme = strutil::ToLower(u.get(CURLUPART_SCHEME).value_or(""));
  std::string host = u.get(CURLUPART_HOST).value_or("");
  // "[::1]" becomes "::1", the form that parseIP and the exemption lists expect.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone of a link-local address is no part of the host name.
  out.Host = strutil::ToLower(host);
  // Stays empty when the URL writes no port; envProxyFor fills in the scheme's default.
  out.Port = u.get(CURLUPART_PORT).value_or("");
  return out;
}

// ---- helpers ------------------------------------------------------------------

Result<std::string> parseProxy(std::string_view text) {
  std::string addr(text);
  if (addr.find("://") == std::string::npos) addr = "http://" + addr;
  if (!readsAsAddress(addr)) {
    return Fail(NewError("proxy: «" + addr + "» is not an address like " + std::string(kExampleProxy)));
  }
  return addr;
}

// The value is either one server for all protocols or a list by protocol. "http=a:80;https=b:443"
// gives "b:443", and "http=a:80" alone gives "a:80". A list naming neither gives an empty string.
std::string pickProxyServer(std::string_view value) {
  value = strutil::TrimSpace(value);
  if (value.empty()) return "";
  if (value.find('=') == std::string_view::npos) return std::string(value);
  std::string http;
  for (const std::string& entry : strutil::Split(value, ";")) {
    auto kv = strutil::Cut(entry, "=");
    if (!kv) continue;
    std::string_view proto = strutil::TrimSpace(kv->first);
    std::string_view addr = strutil::TrimSpace(kv->second);
    if (addr.empty()) continue;
    if (strutil::EqualFold(proto, "https")) return std::string(addr);
    // Kept rather than returned, since an https entry may still follow and takes precedence.
    if (strutil::EqualFold(proto, "http")) http = std::string(addr);
  }
  return http;
}

// Matches a host against a list separated by semicolons, where a star stands at the start, the end
// or both. Case and surrounding spaces do not matter, and an empty host matches nothing.
bool bypasses(std::string_view list, std::string_view host_in) {
  std::string host = strutil::ToLower(strutil::TrimSpace(host_in));
  if (host.empty()) return false;
  for (const std::string& raw : strutil::Split(list, ";")) {
    std::string e = strutil::ToLower(strutil::TrimSpace(raw));
    if (e.empty()) continue;
    bool match = false;
    if (e == "<local>") {
      // "<local>" stands for hosts without a dot, such as "intranet".
      match = host.find('.') == std::string::npos;
    } else if (e.size() > 2 && e.front() == '*' && e.back() == '*') {
      match = host.find(strutil::Trim(e, "*")) != std::string::npos;
    } else if (e.front() == '*') {
      // "*.corp.lan" matches "a.corp.lan" but not "corp.lan" itself. A lone "*" leaves an empty
      // suffix, which matches every host.
      match = host.ends_with(std::string_view(e).substr(1));
    } else if (e.back() == '*') {
      // "192.168.*" is a plain text prefix, "192.168.", not an address range.
      match = host.starts_with(std::string_view(e).substr(0, e.size() - 1));
    } else {
      match = host == e;
    }
    if (match) return true;
  }
  return false;
}

std::string maskPassword(std::string_view address) {
  size_t scheme_end = address.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The search stops where the authority ends, so an @ in a path or query is not taken for the end
  // of the credentials.
  size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::string_view authority = address.substr(start, end - start);
  // The last @ ends the credentials, because a password may itself contain one; the first colon
  // ends the user name.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  out += "xxxxx";
  out += address.substr(start + at);
  return out;
}

// ---- the system's proxy -------------------------------------------------------

SystemProxy readSystemProxyFrom(const ProxySettingsSource& src) {
  SystemProxy sp;
  // Read first because its error also tells whether there is a registry at all. Any other error is
  // taken as no script, and reading goes on.
  Result<std::string> pac = src.ReadString("AutoConfigURL");
  if (!pac && Is(pac.error(), platform::registry::ErrNoRegistry)) {
    // Nothing to read here; doctor says so rather than showing nothing.
    sp.Note = pac.error().Text();
    return sp;
  }
  if (pac && !strutil::TrimSpace(*pac).empty()) {
    // Provisional: it stands if no fixed server turns up below, and is cleared if one does.
    sp.Note = "this network configures its proxy with a script (" + *pac +
              "), which the agent cannot run: write the proxy in config.json";
  }
  Result<uint32_t> enabled = src.ReadDword("ProxyEnable");
  // A missing or zero ProxyEnable means the stored server is not in use, even if its address is
  // still there.
  if (!enabled || *enabled == 0) return sp;
  Result<std::string> server = src.ReadString("ProxyServer");
  if (!server) return sp;
  std::string picked = pickProxyServer(*server);
  if (picked.empty()) return sp;
  Result<std::string> addr = parseProxy(picked);
  if (!addr) {
    // Replaces a note about a script, if there was one.
    sp.Note = addr.error().Text();
    return sp;
  }
  sp.Address = *addr;
  sp.Note.clear();
  // The list is optional; without it Overrides stays empty and no host is exempted.
  if (Result<std::string> overrides = src.ReadString("ProxyOverride")) sp.Overrides = *overrides;
  return sp;
}

// The reference stays valid for the life of the process. A change to the system's settings takes
// effect after a restart.
const SystemProxy& readSystemProxy() {
  namespace reg = platform::registry;
  static const SystemProxy sp = readSystemProxyFrom({
      .ReadString =
          [](std::string_view name) {
            return reg::ReadString(reg::Hive::CurrentUser, kInternetSettings, name);
          },
      .ReadDword =
          [](std::string_view name) {
            return reg::ReadDword(reg::Hive::CurrentUser, kInternetSettings, name);
          },
  });
  return sp;
}

bool systemBypasses(std::string_view host) {
  const SystemProxy& sp = readSystemProxy();
  if (sp.Overrides.empty()) return false;
  return bypasses(sp.Overrides, host);
}

// ---- the choice ---------------------------------------------------------------

ProxyChoice proxyFromSystem(std::function<Result<std::string>(std::string_view)> env,
                            const SystemProxy& sys) {
  ProxyChoice c;
  // Takes its own copies of env and sys, as the function is kept in the client and outlives this
  // call.
  c.Func = [env = std::move(env), sys](const std::string& url) -> Result<std::string> {
    Result<std::string> from_env = env(url);
    // An error from the environment is passed on, not covered up by the system's proxy.
    if (!from_env || !from_env->empty()) return from_env;
    if (sys.Address.empty()) return std::string();
    Result<URLHost> u = urlHost(url);
    if (!u) return Fail(u.error());
    // Decided per URL, so one client can reach some hosts directly and others through the proxy.
    if (!sys.Overrides.empty() && bypasses(sys.Overrides, u->Host)) return std::string();
    return sys.Address;
  };
  if (!sys.Address.empty()) {
    // The description is meant for display, hence the masked password; Func still returns the full
    // address.
    c.Description = "environment, then the system's: " + maskPassword(sys.Address);
  } else if (!sys.Note.empty()) {
    c.Description = "environment; the system's could not be used: " + sys.Note;
  } else {
    c.Description = "environment (HTTPS_PROXY / NO_PROXY), none set";
  }
  return c;
}

Result<ProxyChoice> ProxyFor(std::string_view setting) {
  setting = strutil::TrimSpace(setting);
  // A dash turns proxies off: neither the environment nor the system is asked.
  if (setting == "-") {
    return ProxyChoice{.Func = [](const std::string&) -> Result<std::string> { return std::string(); },
                       .Description = "none (proxy: \"-\" in config.json)"};
  }
  if (!setting.empty()) {
    Result<std::string> addr = parseProxy(setting);
    // A bad setting is an error and does not fall back to the other sources, so a typing mistake
    // does not go unnoticed.
    if (!addr) return Fail(addr.error());
    // An address from the configuration applies to every URL; NO_PROXY and the system's exemptions
    // are not consulted.
    return ProxyChoice{.Func = [a = *addr](const std::string&) -> Result<std::string> { return a; },
                       .Description = maskPassword(*addr) + " (config.json)"};
  }
  return proxyFromSystem([](std::string_view url) { return EnvironmentProxy(url); }, readSystemProxy());
}

Option WithProxy(std::string setting) {
  // The setting is worked out when the option is applied to a client, not when WithProxy is
  // called.
  return [setting = std::move(setting)](Client& c) {
    Result<ProxyChoice> choice = ProxyFor(setting);
    if (!choice) {
      // An option returns nothing, so the failure is left in the client, and Proxy and
      // ProxyDescription stay as they were.
      c.ProxyError = choice.error();
      return;
    }
    c.Proxy = std::move(choice->Func);
    c.ProxyDescription = std::move(choice->Description);
  };
}

}  // namespace tarnel::api
