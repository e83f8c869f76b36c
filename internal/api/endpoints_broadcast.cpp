#include "internal/api/endpoints_broadcast.hpp"

#include <curl/curl.h>

#include <optional>

#include "internal/api/transport.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strutil.hpp"

namespace tarnel::api {
namespace {

constexpr size_t kAuthReplyLimit = 64 * 1024;

// Our own stop once the reply's limit is read.
const ::tarnel::Error errReplyCapped = NewError("api: authorisation reply cut at its limit");

class URL {
 public:
  URL() : h_(curl_url()) {}
  ~URL() { curl_url_cleanup(h_); }
  URL(const URL&) = delete;
  URL& operator=(const URL&) = delete;

  // Sets (or, on a handle that holds an address, resolves against it) text.
  CURLUcode set(const std::string& text) {
    return curl_url_set(h_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  CURLUcode setPart(CURLUPart part, const char* value) { return curl_url_set(h_, part, value, 0); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
  // host, then ":" and the port when the address names one.
  std::string hostPort() const {
    std::string host = get(CURLUPART_HOST).value_or("");
    if (auto port = get(CURLUPART_PORT)) host += ":" + *port;
    return host;
  }

 private:
  CURLU* h_;
};

// A scheme as references have one: a letter, then letters, digits, "+", "-"
// or ".", up to a colon.
bool hasScheme(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The address with any password replaced, for messages.
std::string masked(const std::string& address) {
  URL u;
  if (u.set(address) != CURLUE_OK || !u.get(CURLUPART_PASSWORD)) return address;
  u.setPart(CURLUPART_PASSWORD, "xxxxx");
  return u.get(CURLUPART_URL).value_or(address);
}

}  // namespace

Result<std::string> onThisTarnel(const Client& c, std::string_view address) {
  URL base;
  if (base.set(c.BaseURL) != CURLUE_OK || base.get(CURLUPART_HOST).value_or("").empty()) {
    return Fail(Errorf("api: this computer has no Tarnel address to check %q against", address));
  }
  std::string given(strutil::TrimSpace(address));
  const std::string base_scheme = strutil::ToLower(base.get(CURLUPART_SCHEME).value_or(""));
  const std::string base_host = strutil::ToLower(base.hostPort());

  std::string full;
  std::string scheme;
  std::string host;
  if (hasScheme(given)) {
    URL u;
    if (CURLUcode rc = u.set(given); rc != CURLUE_OK) {
      return Fail(Errorf("api: %q is not an address: %w", address, NewError(curl_url_strerror(rc))));
    }
    scheme = strutil::ToLower(u.get(CURLUPART_SCHEME).value_or(""));
    host = strutil::ToLower(u.hostPort());
    full = u.get(CURLUPART_URL).value_or("");
  } else {
    // Resolved in place: the handle holds the base, so curl applies the rules
    // of relative references (a "//host" one brings its own host).
    if (CURLUcode rc = base.set(given.empty() ? std::string("/") : given); rc != CURLUE_OK) {
      return Fail(Errorf("api: %q is not an address: %w", address, NewError(curl_url_strerror(rc))));
    }
    scheme = strutil::ToLower(base.get(CURLUPART_SCHEME).value_or(""));
    host = strutil::ToLower(base.hostPort());
    full = base.get(CURLUPART_URL).value_or("");
  }
  if (!full.empty() && scheme == base_scheme && host == base_host) return full;
  return Fail(Errorf("api: %s is not this computer's Tarnel (%s); the token does not go there", masked(given),
                     c.BaseURL));
}

Result<std::string> BroadcastAuth(const Context& ctx, const Client& c, std::string_view auth_url,
                                  std::string_view socket_id, std::string_view channel) {
  if (c.Token.empty() || c.Tenant.empty()) return Fail(ErrDisconnected);
  Result<std::string> target = onThisTarnel(c, auth_url);
  if (!target) return Fail(target.error());

  json::Ordered payload;
  payload["channel_name"] = std::string(channel);
  payload["socket_id"] = std::string(socket_id);
  Body body;
  body.ContentType = "application/json";
  body.Data = payload.dump();
  body.Length = static_cast<int64_t>(body.Data.size());

  detail::Exchange ex;
  ex.Method = "POST";
  ex.URL = *target;
  ex.HTTP = &c.HTTP;
  ex.Body = &body;
  ex.Headers = {{"Content-Type", "application/json"},
                {"Accept", "application/json"},
                {"Authorization", "Bearer " + c.Token},
                {"X-Tenant", c.Tenant},
                {"User-Agent", c.UserAgent}};
  if (c.Proxy) {
    Result<std::string> proxy = c.Proxy(ex.URL);
    if (!proxy) {
      return Fail(TypedError("Post " + Quote(ex.URL) + ": proxy: " + proxy.error().Text(), TransportError{},
                             proxy.error()));
    }
    ex.Proxy = *proxy;
  }
  std::string bytes;
  Sink sink = [&bytes](std::string_view piece) -> ::tarnel::Error {
    size_t room = kAuthReplyLimit - bytes.size();
    bytes.append(piece.substr(0, room));
    return piece.size() > room ? errReplyCapped : ::tarnel::Error();
  };
  ex.Sink = &sink;
  Result<Reply> rep = detail::Perform(ctx, ex);
  if (!rep && rep.error() != errReplyCapped) return Fail(rep.error());
  if (rep) {
    int status = rep->Status;
    if (status < 200 || status > 299) {
      std::string_view err_body = rep->Body;
      return Fail(errorFrom(status, err_body.substr(0, std::min(err_body.size(), kAuthReplyLimit))));
    }
    if (bytes.empty()) bytes = rep->Body;
  }
  Result<json::Value> v = json::Parse(bytes);
  if (v && v->is_object()) {
    for (const auto& [key, value] : v->items()) {
      if (strutil::EqualFold(key, "auth") && value.is_string() && !value.get<std::string>().empty())
        return value.get<std::string>();
    }
  }
  return Fail(Errorf("api: broadcasting/auth answered without auth: %s", bytes));
}

}  // namespace tarnel::api
