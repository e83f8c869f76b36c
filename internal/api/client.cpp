/*
 * Sends API requests and decides which failures are worth repeating. doRequest runs the loop; each
 * round calls tryOnce, which builds the body, headers and proxy afresh and performs one exchange.
 * tryOnce turns a final refusal into an error but hands 429 and 5xx back as replies, because the
 * loop still needs their status and Retry-After. New applies the options to a Client before it is
 * used, and RetryWatch keeps a per-thread chain that the loop reads before it waits.
 */
#include <fmt/format.h>

#include <charconv>
#include <random>

#include "internal/api/api.hpp"
#include "internal/api/proxy.hpp"
#include "internal/api/transport.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/task.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::api {
namespace {

constexpr std::string_view kAPIRoot = "/api/local/v1/";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned byte so that the shift can't give a negative index: 0xE9 splits into 14 and 9
// and is written "%E9".
void percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// Replaces a header of the same name in any letter case, so the last value set wins and the name
// is not sent twice.
void setHeader(HeaderList& headers, std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (strutil::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// "/", "?" and "%" are encoded, so a segment can't split the path: "a/b c" becomes "a%2Fb%20c".
std::string escapePath(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    // As a path segment: sub-delimiters that cannot end or split a segment stay.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A literal "+" is not unreserved and becomes "%2B", which keeps it apart from a blank: "a+b
    // c" gives "a%2Bb+c".
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (strutil::EqualFold(k, name)) return v;
  }
  return "";
}

Duration defaultBackoff(int retry) {
  // 1 s, 2 s, 4 s ... at most 30 s, and up to a quarter more at random.
  static constexpr ::tarnel::Backoff kRetry{
      .first = std::chrono::seconds(1), .max = std::chrono::seconds(30), .jitter = 0.25};
  return kRetry.Delay(retry);
}

Duration retryAfter(std::string_view value) {
  value = strutil::TrimSpace(value);
  if (value.empty()) return Duration::zero();
  std::string_view digits = value;
  bool negative = false;
  // The sign is cut from a copy, since value must stay whole for the date parser. "+5" gives 5
  // seconds and "-5" gives zero.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (negative) return Duration::zero();
    uint64_t secs = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // A number too large to read is a wish for a long wait: the cap.
    if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return Duration::zero();
    auto cap = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count();
    // Compared before the cast, so a number beyond int64_t never reaches it. "120" gives two
    // minutes; "900" is cut to five.
    if (secs >= static_cast<uint64_t>(cap)) return kMaxRetryAfter;
    return std::chrono::seconds(static_cast<int64_t>(secs));
  }
  Result<SysTime> at = timeutil::ParseHTTPDate(value);
  if (!at) return Duration::zero();
  auto wait = *at - Now();
  if (wait <= SysTime::duration::zero()) return Duration::zero();
  if (wait >= kMaxRetryAfter) return kMaxRetryAfter;
  return std::chrono::duration_cast<Duration>(wait);
}

// The path is joined as it stands, so callers must escape its segments first. A key with several
// values is repeated: a = {1, 3} and b = {2} give "?a=1&a=3&b=2", and a key with no values adds
// nothing.
std::string Client::url(std::string_view path, const api::Query& query) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out = BaseURL;
  out += kAPIRoot;
  out += path;
  std::string q;
  for (const auto& [key, values] : query) {
    for (const auto& v : values) {
      if (!q.empty()) q += '&';
      q += escapeQuery(key);
      q += '=';
      q += escapeQuery(v);
    }
  }
  if (!q.empty()) {
    out += '?';
    out += q;
  }
  return out;
}

Result<Reply> Client::once(const Context& ctx, const Request& req) const {
  bool started = false;
  return tryOnce(ctx, req, started);
}

Result<Reply> Client::tryOnce(const Context& ctx, const Request& req, bool& reply_started) const {
  // Checked before the body producer runs, so no file is opened for a request that can't be sent.
  if (req.Flags.Auth && (Token.empty() || Tenant.empty())) return Fail(ErrDisconnected);
  std::optional<Body> body;
  if (req.Body) {
    Result<Body> b = req.Body();
    if (!b) return Fail(b.error());
    body = std::move(*b);
  }
  detail::Exchange ex;
  ex.Method = req.Method;
  ex.URL = url(req.Path, req.Query);
  ex.HTTP = &HTTP;
  setHeader(ex.Headers, "Accept", "application/json");
  setHeader(ex.Headers, "User-Agent", UserAgent);
  if (body && !body->IsForm && !body->ContentType.empty())
    setHeader(ex.Headers, "Content-Type", body->ContentType);
  if (req.Flags.Auth) {
    setHeader(ex.Headers, "Authorization", "Bearer " + Token);
    setHeader(ex.Headers, "X-Tenant", Tenant);
  }
  // Applied last, so a request's own header replaces a default of the same name.
  for (const auto& [k, v] : req.Headers) setHeader(ex.Headers, k, v);
  {
    // Without a proxy function of its own the client follows the environment.
    Result<std::string> proxy = Proxy ? Proxy(ex.URL) : EnvironmentProxy(ex.URL);
    if (!proxy) {
      std::string op = strutil::ToLower(req.Method);
      if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
      // Typed as a transport failure, so that a proxy that can't be determined follows the same
      // retry rules as a failed connection.
      return Fail(TypedError(fmt::format("{} {}: proxy: {}", op, Quote(ex.URL), proxy.error().Text()),
                             TransportError{}, proxy.error()));
    }
    ex.Proxy = *proxy;
  }
  if (body) ex.Body = &*body;
  if (req.Sink) ex.Sink = &req.Sink;
  Result<Reply> rep = detail::Perform(ctx, ex);
  // Copied before the result is tested, because the loop needs it precisely when the exchange
  // failed.
  reply_started = ex.ReplyStarted;
  if (!rep) return rep;
  int s = rep->Status;
  // A 304 is a normal answer to a conditional request. Callers of once must check for 429 and 5xx
  // themselves, as these come back as replies.
  if ((s >= 200 && s <= 299) || s == 304 || s == 429 || s >= 500) return rep;
  std::string_view bytes = rep->Body;
  if (bytes.size() > detail::kErrorBodyLimit) bytes = bytes.substr(0, detail::kErrorBodyLimit);
  return Fail(errorFrom(s, bytes));
}

namespace {
thread_local RetryWatch* retryWatch = nullptr;
}  // namespace

// Watches form a stack through outer_, so they must be destroyed in reverse order on the thread
// that made them.
RetryWatch::RetryWatch(Func fn) : fn_(std::move(fn)), outer_(retryWatch) {
  retryWatch = this;
}

RetryWatch::~RetryWatch() {
  retryWatch = outer_;
}

Result<Reply> Client::doRequest(const Context& ctx, const Request& req) const {
  int attempts = MaxAttempts;
  // A request with neither retry flag gets one attempt, whatever MaxAttempts says.
  if (attempts <= 0 || (!req.Flags.Idempotent && !req.Flags.RetryTransport)) attempts = 1;
  ::tarnel::Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      Duration wait = Backoff ? Backoff(attempt - 1) : defaultBackoff(attempt - 1);
      Logger.Debug("tarnel: retrying", {{"method", req.Method},
                                        {"path", req.Path},
                                        {"attempt", attempt},
                                        {"wait", wait},
                                        {"error", last}});
      if (retryWatch && retryWatch->fn_) retryWatch->fn_(attempt, wait);
      if (!Sleep(ctx, wait)) return Fail(ctx.Err());
    }
    bool started = false;
    Result<Reply> rep = tryOnce(ctx, req, started);
    if (!rep) {
      const ::tarnel::Error& err = rep.error();
      // Tested first, so that a cancelled exchange is reported as the context's error and not
      // repeated.
      if (::tarnel::Error e = ctx.Err()) return Fail(e);
      if (As<Error>(err) || Is(err, ErrDisconnected) || started) return rep;
      // With RetryTransport alone a refused connection is repeated, but a failing body producer is
      // not; Idempotent repeats both. After the last attempt, continue leaves the loop and last is
      // returned.
      if (req.Flags.Idempotent || (req.Flags.RetryTransport && isConnError(err))) {
        last = err;
        continue;
      }
      return rep;
    }
    if (rep->Status < 500 && rep->Status != 429) return rep;
    std::string_view bytes = rep->Body;
    if (bytes.size() > detail::kRetryBodyLimit) bytes = bytes.substr(0, detail::kRetryBodyLimit);
    Duration ra = retryAfter(rep->Header("Retry-After"));
    last = errorFrom(rep->Status, bytes, ra);
    // The Tarnel did answer and may have acted on the request, so only an idempotent one may be
    // sent again.
    if (!req.Flags.Idempotent) return Fail(last);
    // retryAfter caps its result at five minutes, which is also the default limit, so this ends
    // the request only when RetryAfterInPlace has been lowered.
    if (ra > RetryAfterInPlace) return Fail(last);
    // This wait comes on top of the back-off at the head of the next round: Retry-After 10 and a
    // first back-off of 1 s make at least 11 s. The last attempt skips it, as nothing follows.
    if (ra > Duration::zero() && attempt < attempts) {
      if (!Sleep(ctx, ra)) return Fail(ctx.Err());
    }
  }
  return Fail(last);
}

Client New(std::string_view base_url, const std::vector<Option>& options) {
  Client c;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  c.BaseURL = std::string(base_url);
  c.UserAgent = "tarnel-local/" + std::string(kProgramVersion);
  c.MaxAttempts = 4;
  // Options run in order, so a later one overrides an earlier one and the defaults above.
  for (const auto& opt : options) {
    if (opt) opt(c);
  }
  if (!c.Backoff) c.Backoff = defaultBackoff;
  return c;
}

Option WithSession(std::string tenant, std::string token) {
  return [tenant = std::move(tenant), token = std::move(token)](Client& c) {
    c.Tenant = tenant;
    c.Token = token;
  };
}

Option WithLogger(::tarnel::Logger logger) {
  return [logger = std::move(logger)](Client& c) { c.Logger = logger; };
}

// An empty function sets no proxy rule: the client then follows the environment.
Option WithProxyFunc(ProxyFunc proxy, std::string description) {
  return [proxy = std::move(proxy), description = std::move(description)](Client& c) {
    c.Proxy = proxy;
    c.ProxyDescription = description;
  };
}

}  // namespace tarnel::api
