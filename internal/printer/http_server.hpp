// A small HTTP/1.1 server on Boost.Beast for the virtual printer: one thread
// per connection, request bodies streamed to the handler (Content-Length or
// chunked, "Expect: 100-continue" answered when the handler first reads), a
// time limit on reading each request's header and on each stall of its body,
// a bound on open connections, and a graceful stop. A request whose framing
// could be read two ways (a transfer coding other than "chunked", two Host
// headers) is refused and its connection closed, so nothing is smuggled in it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/printer/tasks.hpp"

namespace tarnel::printer::web {

// The body of the request being handled, read in pieces.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string Method;
  std::string Target;  // as received
  std::string Path;    // the target's path, percent-decoded
  int Version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string RemoteAddr;  // "127.0.0.1:54321", "[::1]:54321"
  std::string RemoteHost;  // the same without its port and brackets
  BodyReader* Body = nullptr;

  // The first header of that name (letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

using Handler = std::function<Response(Request&)>;

struct Options {
  // Also the longest a request body may stall between two pieces.
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  // Connections past this many are closed as soon as they are accepted.
  size_t MaxConnections = 64;
  std::chrono::milliseconds ShutdownGrace{3000};
};

class HttpServer {
 public:
  HttpServer(Handler h, Options opt);
  ~HttpServer();  // Shutdown, then waits for every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on "host:port" (port 0: any free one). Only loopback addresses
  // are taken; "localhost" is 127.0.0.1.
  Error Listen(const std::string& addr);
  // The address listened on, host and port.
  std::string Addr() const;
  // Accepts connections in a task of tasks until Shutdown; returns at once.
  void Serve(Tasks& tasks);
  // Stops accepting, closes idle connections, lets requests in progress end
  // within the grace period and then cuts what is left. Blocks until then.
  void Shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" as Go's net.SplitHostPort: brackets around an IPv6 host
// are removed; a text without a port, or with colons in an unbracketed host,
// is an error.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace tarnel::printer::web
