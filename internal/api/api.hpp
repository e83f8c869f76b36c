// The client of the Tarnel's local-agent API: one Client per Tarnel address
// (and, for authorised calls, per account), the request loop with its
// attempts, back-off and Retry-After, the errors the Tarnel's replies become,
// and the helpers every endpoint file uses to send bodies and read replies.
//
// An endpoint is a small function over these pieces:
//
//   Result<HeartbeatReply> Client::SendHeartbeat(const Context& ctx, const Heartbeat& hb) const {
//     auto rep = doRequest(ctx, {.Method = "POST", .Path = "devices/heartbeat",
//                                .Body = jsonBody(hb), .Flags = kAuthIdempotent});
//     if (!rep) return Fail(rep.error());
//     return decodeAs<HeartbeatReply>(*rep);
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace tarnel::api {

// The program's version text, sent in the User-Agent.
inline constexpr std::string_view kProgramVersion = "1.5.0";

// ---- errors ------------------------------------------------------------------

inline const ::tarnel::Error ErrDisconnected = NewError("this computer is disconnected from the Tarnel");
inline const ::tarnel::Error ErrRefused = NewError("the Tarnel refused this computer");
inline const ::tarnel::Error ErrNotFound = NewError("not found on the Tarnel");
// What an operation that needs the Tarnel answers while this computer has no
// session with it (not paired, or between two sessions).
inline const ::tarnel::Error ErrNotConnected = NewError("not connected");
inline const ::tarnel::Error ErrRejected = NewError("the Tarnel rejected the request");

// A reply that the Tarnel did not accept. It answers Is for the sentinel of
// its status (401, 403, 404, 422).
struct Error : ErrorPayload {
  int Status = 0;
  std::string Message;
  std::map<std::string, std::vector<std::string>> Fields;
  std::string Body;  // as read: at most 256 KiB, or 64 KiB for 5xx and 429
  // The wait a 429 or 5xx reply asked for in Retry-After; zero when none.
  Duration RetryAfter{};
  bool Is(const ::tarnel::Error& target) const override;
};

// The Tarnel refused a pairing because the code installs the agent as a
// Windows service.
struct ServiceCodeError : ErrorPayload {
  std::string Tenant;
  std::string Message;
};

// The Tarnel refused to finish a chunked upload: pieces are missing.
struct MissingChunksError : ErrorPayload {
  std::vector<int64_t> Missing;
};

// "tarnel: 422 The code is wrong" / "tarnel: HTTP 500", typed as api::Error.
::tarnel::Error errorFrom(int status, std::string_view body, Duration retry_after = {});
::tarnel::Error NewServiceCodeError(std::string tenant, std::string message);
::tarnel::Error NewMissingChunksError(std::vector<int64_t> missing);

// The failure of an exchange with no usable reply (refused connection, time-out,
// reset, a body that could not be sent). ReplyStarted is set when a successful
// reply's headers had come and its body broke off: the request is then not
// repeated.
struct TransportError : ErrorPayload {
  int Code = 0;  // the HTTP library's code
  bool ReplyStarted = false;
};

// True when the error is, or wraps, a failure of the exchange itself.
bool isConnError(const ::tarnel::Error& err);

// ---- requests ----------------------------------------------------------------

struct RequestFlags {
  bool Auth = false;            // send the account's credentials
  bool Idempotent = false;      // may be repeated after a transport failure, a 5xx or a 429
  bool RetryTransport = false;  // may be repeated only when no reply came back
};

// The five request kinds the endpoints name.
inline constexpr RequestFlags kAuthIdempotent{.Auth = true, .Idempotent = true};
inline constexpr RequestFlags kAuthRetryTransport{.Auth = true, .RetryTransport = true};
inline constexpr RequestFlags kAuthSingle{.Auth = true};
inline constexpr RequestFlags kUnauthIdempotent{.Idempotent = true};
inline constexpr RequestFlags kUnauthRetryTransport{.RetryTransport = true};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Query values by key; written form-encoded with the keys in sorted order.
using Query = std::map<std::string, std::vector<std::string>>;

// A readable stream of a request body or of a file part.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};
// A file opened for reading, in pieces.
Result<std::unique_ptr<Reader>> OpenFile(const std::string& path);
// A reader over bytes held in memory (tests, small bodies).
std::unique_ptr<Reader> StringReader(std::string data);
// A reader over bytes that outlive it, without a copy.
std::unique_ptr<Reader> ViewReader(std::string_view data);

// Yields a fresh stream of a file on every attempt, so a retried upload starts
// from the file's beginning.
using OpenFunc = std::function<Result<std::unique_ptr<Reader>>()>;

// One part of a multipart form: a text field, or (when File is set) a file.
struct FormPart {
  std::string Name{};
  std::string Value{};        // a text field's value
  std::string FileName{};     // a file part's file name
  std::string ContentType{};  // a file part's content type
  std::shared_ptr<Reader> File{};
};

// What a body producer yields for one attempt: exactly one of Data (bytes in
// memory), Stream (read in pieces) or Form (a multipart form, written part by
// part with a fresh boundary, its content type made by the transport).
struct Body {
  std::string ContentType;  // empty: no Content-Type header
  int64_t Length = -1;      // the declared length; -1: open (chunked transfer)
  std::string Data;
  // Bytes held by the producer, sent in place of Data when set: a body sent
  // again on a retry is not copied for each attempt.
  std::shared_ptr<const std::string> Shared;
  std::shared_ptr<Reader> Stream;
  std::vector<FormPart> Form;
  bool IsForm = false;
  bool IsStream() const { return Stream != nullptr; }
};

// Called once per attempt; an error ends the attempt with it.
using BodyProducer = std::function<Result<Body>()>;

// Where a successful reply's body goes, piece by piece, during the exchange.
// An error from it aborts the exchange and is returned.
using Sink = std::function<::tarnel::Error(std::string_view)>;

// Written with designated initializers; every field may be left out.
struct Request {
  std::string Method{};
  std::string Path{};  // relative to the API root
  api::Query Query{};
  BodyProducer Body{};
  HeaderList Headers{};  // extra headers (If-None-Match...)
  RequestFlags Flags{};
  api::Sink Sink{};  // set: a 2xx reply's body goes there instead of Reply::Body
};

// A reply as the request loop returns it. The body is read whole (or went into
// the request's sink); error bodies are cut at their limits.
struct Reply {
  int Status = 0;
  HeaderList Headers;
  std::string Body;
  // The first header of that name (letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

// Encodes the value on every attempt as JSON ("application/json", declared length).
BodyProducer jsonBody(json::Ordered value);
template <typename T>
requires(!std::is_same_v<std::decay_t<T>, json::Ordered>) BodyProducer jsonBody(const T& value) {
  return jsonBody(json::Encode(value));
}
// Raw bytes with a declared length (a chunk of a chunked upload).
BodyProducer bytesBody(std::string data, std::string content_type);
// A multipart form of text fields followed by one file part read from open();
// open is called on every attempt. Sent without a declared length.
struct FormField {
  std::string Name{};
  std::string Value{};
};
BodyProducer formBody(std::vector<FormField> fields, std::string file_field, std::string file_name,
                      std::string file_type, OpenFunc open);

// The end of a JSON reply's first value that decode could not read.
inline const ::tarnel::Error ErrNoJSON = NewError("api: the reply holds no JSON value");

// Reads the first JSON value of the reply's body into target: keys matched
// without regard to letter case, unknown keys ignored, missing and null left
// empty, a wrong type fails. Bytes after the first value are not examined.
::tarnel::Error decodeValue(const Reply& reply, json::Value& out);
template <typename T>
::tarnel::Error decode(const Reply& reply, T& target) {
  json::Value v;
  if (::tarnel::Error e = decodeValue(reply, v)) return e;
  return json::Decode(v, target);
}
template <typename T>
Result<T> decodeAs(const Reply& reply) {
  T out{};
  if (::tarnel::Error e = decode(reply, out)) return Fail(e);
  return out;
}

// ---- the client --------------------------------------------------------------

// The settings of the HTTP client behind a Client.
struct HTTPSettings {
  // Whole exchange (connection, request, reply headers and body) of a JSON exchange.
  std::chrono::milliseconds Timeout{300'000};
  // Streamed exchanges (a form or stream body, or a reply into a sink) fail
  // when connecting takes longer than ConnectTimeout, when bytes move slower
  // than a floor for StallTimeout (a drip is a stall), or at StreamTimeout.
  std::chrono::milliseconds ConnectTimeout{30'000};
  std::chrono::milliseconds StallTimeout{60'000};
  std::chrono::milliseconds StreamTimeout{2 * 3'600'000};
};

// The proxy of a request: its address ("http://host:port"), or "" to connect
// directly. It is set on every request, so the HTTP library's own reading of
// the environment never decides.
using ProxyFunc = std::function<Result<std::string>(const std::string& url)>;

Duration defaultBackoff(int retry);
// Seconds or an HTTP date (IMF-fixdate, RFC 850, asctime) to a wait from now;
// 0 for an empty, unreadable or past value; never more than kMaxRetryAfter.
Duration retryAfter(std::string_view value);
inline constexpr Duration kMaxRetryAfter = std::chrono::minutes(5);

class Client {
 public:
  std::string BaseURL;  // without trailing "/"
  std::string Tenant;
  std::string Token;
  HTTPSettings HTTP;
  ::tarnel::Logger Logger;
  std::string UserAgent;
  int MaxAttempts = 4;
  std::function<Duration(int)> Backoff;
  // The longest Retry-After a request waits out itself. A longer one ends
  // the request at once with an Error whose RetryAfter says how long, for a
  // caller that schedules its own retry rather than hold a worker.
  Duration RetryAfterInPlace = kMaxRetryAfter;
  std::string ProxyDescription;
  ::tarnel::Error ProxyError;
  ProxyFunc Proxy;  // unset: the proxy variables of the environment (EnvironmentProxy)

  // The request loop: attempts, back-off and Retry-After as the request's flags allow.
  Result<Reply> doRequest(const Context& ctx, const Request& req) const;
  // One attempt.
  Result<Reply> once(const Context& ctx, const Request& req) const;
  // BaseURL + "/api/local/v1/" + path (leading "/" removed), then "?" and the query.
  std::string url(std::string_view path, const Query& query = {}) const;

 private:
  // One attempt; reply_started tells that a successful reply had begun (its
  // body then broke off or was refused by the sink), so it is not repeated.
  Result<Reply> tryOnce(const Context& ctx, const Request& req, bool& reply_started) const;
};

// While it lives, each retry that this thread's requests wait for is told to
// fn: the attempt about to be made and the wait before it. A person waiting
// on a send is shown them; the requests themselves do not change. Watches
// nest; the innermost is told.
class RetryWatch {
 public:
  using Func = std::function<void(int attempt, Duration wait)>;
  explicit RetryWatch(Func fn);
  ~RetryWatch();
  RetryWatch(const RetryWatch&) = delete;
  RetryWatch& operator=(const RetryWatch&) = delete;

 private:
  Func fn_;
  RetryWatch* outer_;
  friend class Client;
};

using Option = std::function<void(Client&)>;

Client New(std::string_view base_url, const std::vector<Option>& options = {});
Option WithSession(std::string tenant, std::string token);
Option WithLogger(::tarnel::Logger logger);
// A fixed proxy for every request ("" for none), with its description.
Option WithProxyFunc(ProxyFunc proxy, std::string description);

// A URL path segment: everything but unreserved characters percent-encoded.
std::string escapePath(std::string_view segment);
// Form encoding of a query component (blanks as "+").
std::string escapeQuery(std::string_view s);

}  // namespace tarnel::api
