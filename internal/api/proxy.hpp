// Which proxy the requests to the Tarnel go through. The person's `proxy`
// setting of config.json comes first ("-": none, an address: that proxy);
// when it is empty the standard proxy variables of the environment decide,
// then the per-user Windows Internet settings (a proxy configured only by an
// automatic-configuration script is not used). The environment and the
// Windows settings are read once per process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/base/error.hpp"

namespace tarnel::api {

// ---- the environment's rules -------------------------------------------------

// The standard proxy variables as read: each from its upper-case name, else
// its lower-case one. HTTP_PROXY is ignored when REQUEST_METHOD is set (a CGI
// program's HTTP_PROXY comes from a request header).
struct EnvProxyConfig {
  std::string HTTPSProxy;
  std::string HTTPProxy;
  std::string NoProxy;
};

// Reads the variables through getenv (nullptr: absent).
EnvProxyConfig envProxyConfig(const std::function<const char*(const char*)>& lookup);

// The proxy the environment names for a request to url: its address
// ("http://host:port"), "" to connect directly, or an error when the variable
// does not hold an address. HTTPS_PROXY serves https (and wss) URLs and
// HTTP_PROXY http (and ws) ones; NO_PROXY lists exceptions separated by
// commas: "*" (every
// host), a host name (that host and its subdomains; a leading "." or "*."
// only the subdomains), an IP address or a CIDR range, each optionally with
// ":port". Loopback hosts (localhost, 127.0.0.0/8, ::1) are never proxied.
Result<std::string> envProxyFor(const EnvProxyConfig& env, std::string_view url);

// envProxyFor with this process's environment, read at the first call.
Result<std::string> EnvironmentProxy(std::string_view url);

// ---- the choice --------------------------------------------------------------

struct ProxyChoice {
  ProxyFunc Func;
  std::string Description;  // one line for `doctor`, passwords masked
};

// The choice for the `proxy` setting of config.json. An error (a setting that
// is not an address) begins with "proxy: ".
Result<ProxyChoice> ProxyFor(std::string_view setting);

// The client option: the proxy of ProxyFor(setting) on every request, its
// description in ProxyDescription; an unusable setting goes into ProxyError
// and the client keeps the environment's rules.
Option WithProxy(std::string setting);

// ---- helpers -----------------------------------------------------------------

// The address of a proxy setting ("http://" added when it names no scheme),
// or "proxy: «…» is not an address like http://proxy.local:8080".
Result<std::string> parseProxy(std::string_view text);

// The address to use from a Windows ProxyServer value: a value without "="
// whole; else the https= entry, or the last http= one; "" for none.
std::string pickProxyServer(std::string_view value);

// Whether host is exempt by a Windows ProxyOverride list ("<local>", "*x*",
// "*x", "x*", exact; compared in lower case).
bool bypasses(std::string_view list, std::string_view host);

// The address with any password of its user part replaced by "xxxxx".
std::string maskPassword(std::string_view address);

// The Windows per-user proxy, read once per process.
struct SystemProxy {
  std::string Address;    // empty: none
  std::string Note;       // why the system's proxy cannot be used; may be empty
  std::string Overrides;  // the raw ProxyOverride list
};

// Reads of the registry key of the Internet settings, so that the reading can
// be given other values than the registry's.
struct ProxySettingsSource {
  std::function<Result<std::string>(std::string_view name)> ReadString;
  std::function<Result<uint32_t>(std::string_view name)> ReadDword;
};
// The reading itself (no caching).
SystemProxy readSystemProxyFrom(const ProxySettingsSource& src);
// The current user's settings through the registry; read at the first call,
// which later and concurrent callers share.
const SystemProxy& readSystemProxy();
// bypasses with the system's exception list; false when it is empty.
bool systemBypasses(std::string_view host);

// The choice for an empty setting, from the environment rules and a system
// proxy as given.
ProxyChoice proxyFromSystem(std::function<Result<std::string>(std::string_view)> env, const SystemProxy& sys);

// The scheme (lower case) and host (without port or brackets, lower case) of a URL.
struct URLHost {
  std::string Scheme;
  std::string Host;
  std::string Port;  // as written, or "" when the URL names none
};
Result<URLHost> urlHost(std::string_view url);

}  // namespace tarnel::api
