// The program's one loopback HTTP/1.1 server, on Boost.Beast, under the
// virtual printer and the window's bridge, each with handlers of its own: one
// thread per connection, request bodies streamed to the handler
// (Content-Length or chunked, "Expect: 100-continue" answered when the
// handler first reads), time limits on each request's header, its body and
// the answer, caps on header and body sizes and on open connections, answers
// streamed for as long as the handler likes, and a graceful stop. A request
// whose framing could be read two ways (a transfer coding other than
// "chunked", two Host headers) is refused and its connection closed, so
// nothing is smuggled in it. Sockets are never inherited by child programs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::net::web {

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
  // Marks the connection as one the handler trusts (it showed a secret):
  // it waits for its next request up to IdleTimeout and is never evicted.
  std::function<void()> Trust;

  // The first header of that name (letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

// An answer written as it goes, for as long as the handler likes (an event
// stream); false once the connection is gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view data) = 0;
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers{};  // more to send
  bool Close = false;                                          // no further request on the connection
  // Set: the answer's body is written by this instead of Body, without a
  // length, and the connection closes after it.
  std::function<void(StreamWriter&)> Stream{};
};

using Handler = std::function<Response(Request&)>;

struct Options {
  // From the connection (or the end of the previous answer) to the end of a
  // request's header.
  std::chrono::milliseconds HeaderTimeout{10000};
  // Connections past this many are closed as soon as they are accepted.
  size_t MaxConnections = 64;
  std::chrono::milliseconds ShutdownGrace{3000};
  // A trusted connection's wait for its next request; 0: HeaderTimeout.
  std::chrono::milliseconds IdleTimeout{0};
  // The longest a body may stall between two pieces; 0: HeaderTimeout.
  std::chrono::milliseconds BodyStall{0};
  // From the first read of a body to its end; 0: no limit but the stalls.
  std::chrono::milliseconds BodyTimeout{0};
  // For writing an answer (not a stream); 0: no limit.
  std::chrono::milliseconds WriteTimeout{0};
  // Above 0: at most this many connections that are not trusted; a new one
  // beyond it (or beyond MaxConnections) closes the oldest of them instead.
  size_t MaxUntrusted = 0;
  size_t MaxHeaderBytes = 1 << 20;
  // A body announced longer is refused with 413; one that runs longer fails
  // its read. 0: no limit.
  uint64_t MaxBodyBytes = 0;
  // After an answer that closes the connection with the request's body
  // unread, what is still read away (0: no byte limit) and for how long, so
  // that the client reads the answer before the connection resets.
  std::chrono::milliseconds LingerTime{500};
  size_t LingerBytes = 0;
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
  int Port() const;
  // Accepts connections on threads of its own until Shutdown; returns at once.
  void Serve();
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

}  // namespace tarnel::net::web
