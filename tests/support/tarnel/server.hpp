// A loopback HTTP server for tests: routes on the raw request target, records
// every request (headers, body, multipart parts), and replies from handlers or
// from scripts set per route (status, headers, body, delay, a dropped
// connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnel::stub {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (letter case ignored), or "".
std::string HeaderValue(const HeaderList& headers, std::string_view name);

// Percent-decoding of one path segment or query component ("+" stays "+"
// in paths; QueryValue decodes it as a blank).
std::string Unescape(std::string_view s);

// The API root every route pattern without a leading "/" is relative to.
inline constexpr std::string_view kAPIRoot = "/api/local/v1/";

// One part of a multipart/form-data body.
struct Part {
  std::string Name;
  std::string FileName;  // empty for a text field
  std::string ContentType;
  HeaderList Headers;
  std::string Data;    // the content, at most the server's body cap
  int64_t Size = 0;    // the content's full size
  std::string SHA256;  // lower hex of the full content (when hashing is on)
  bool Truncated() const { return static_cast<int64_t>(Data.size()) < Size; }
};

struct Request {
  std::string Method;
  std::string Target;  // raw, as received: path and query, nothing decoded
  std::string Path;    // raw path, before "?"
  std::string RawQuery;
  std::string Route;  // the path under the API root (raw), or the raw path when outside it
  HeaderList Headers;
  std::map<std::string, std::string> Params;  // raw segments captured by "{name}" in the route
  std::string Body;                           // at most the server's body cap
  int64_t BodySize = 0;                       // bytes of the body as received (after chunked decoding)
  bool Chunked = false;                       // came with Transfer-Encoding: chunked
  std::vector<Part> Parts;                    // filled for multipart/form-data bodies
  std::string MultipartError;                 // why the form could not be read, when it could not
  uint64_t Connection = 0;                    // which TCP connection carried it (1, 2, ... in accept order)

  std::string Header(std::string_view name) const { return HeaderValue(Headers, name); }
  bool HasHeader(std::string_view name) const;
  // The decoded value of a query key ("" when absent).
  std::string Query(std::string_view key) const;
  // The body as JSON, or a discarded value when it is not JSON.
  nlohmann::json Json() const;
  // The first part of that name, or nullptr.
  const Part* FormPart(std::string_view name) const;
  // The decoded value of a "{name}" segment.
  std::string Param(const std::string& name) const;
};

struct Response {
  int Status = 200;
  HeaderList Headers;
  std::string Body;
  std::chrono::milliseconds Delay{0};  // wait before replying
  bool Drop = false;                   // close the connection without replying

  static Response Json(int status, const nlohmann::json& body);
  static Response Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response Dropped() {
    Response r;
    r.Drop = true;
    return r;
  }
  Response& With(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Response& After(std::chrono::milliseconds d) {
    Delay = d;
    return *this;
  }
};

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  struct Options {
    std::string Host = "127.0.0.1";
    uint16_t Port = 0;                              // 0: an ephemeral port
    size_t BodyCap = 16u << 20;                     // bytes of a body (and of each part) kept in the record
    bool HashParts = true;                          // SHA-256 of each multipart part
    bool Record = true;                             // keep requests for Requests()
    std::function<void(const Request&)> OnRequest;  // called for every request, before its handler
  };

  Server();
  explicit Server(Options opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection, and joins the threads.
  void Stop();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>", the base address a client is given.
  std::string URL() const;

  // Routes a method ("*" for any) and a pattern to a handler. A pattern without a
  // leading "/" is relative to the API root; "{name}" matches one raw segment;
  // a final "*" matches the rest of the path. Routes added later win, so a test
  // can override a route that is already there.
  void Handle(std::string method, std::string pattern, Handler handler);
  // Scripts a route: the replies are given in order, the last one repeats.
  void Script(std::string method, std::string pattern, std::vector<Response> replies);
  // Removes the route of that method and pattern added last, so that the one
  // it overrode answers again.
  void Unhandle(const std::string& method, const std::string& pattern);

  std::vector<Request> Requests() const;
  // The requests that a route (as Handle takes it) would match.
  std::vector<Request> RequestsTo(const std::string& method, const std::string& pattern) const;
  size_t Count(const std::string& method, const std::string& pattern) const;
  void ClearRequests();
  // Waits until at least n requests were recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  uint64_t Connections() const;

  // A port on the host on which nothing listens (bound, then released), for
  // tests of a refused connection.
  static uint16_t ClosedPort(const std::string& host = "127.0.0.1");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// True when the pattern (as Handle takes it) matches the raw path; fills the
// captured segments.
bool MatchRoute(std::string_view pattern, std::string_view raw_path,
                std::map<std::string, std::string>* params);

}  // namespace tarnel::stub
