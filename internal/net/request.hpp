// One HTTP request and its reply over a Transfer: what every client of the
// program (the Tarnel, the updater, printers and their panels, HTTP data
// sources) asks of libcurl, said once. The method, the body's framing, the
// proxy, redirects, certificate checks and the reply's limits are set here
// and nowhere else; the callers keep their own error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/net/transfer.hpp"

namespace tarnel::net {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A method goes onto the request line as written: one word of letters, at
// most 20 of them, so that no caller's text can write a request of its own.
bool ValidMethod(std::string_view method);

// A body read in pieces: up to n bytes into buf, 0 at its end.
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;

struct FormPart {
  std::string Name{};
  std::string Value{};  // a plain field, when File is not set
  // A file part, read as it goes out, of no declared length.
  BodySource File{};
  std::string FileName{};
  std::string ContentType{};
};

// Cookies kept across the requests that share it (a printer panel's
// session), and nothing else: no connection is kept through it.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  // Opaque outside this module.
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  // Sent as given, in order; an empty value is sent empty. Expect is never
  // sent, and a body without a Content-Type here goes without one.
  HeaderPairs Headers;

  // The body, at most one of: bytes (the caller's, alive until the request
  // ends), a stream (Length -1: unknown, sent chunked), a multipart form.
  // None: GET and HEAD as such, any other method with no body at all.
  std::optional<std::string_view> Data;
  BodySource Stream;
  int64_t StreamLength = -1;
  std::vector<FormPart> Form;

  TransferOptions Limits;
  // 0: a redirect is a reply like any other, never followed.
  int MaxRedirects = 0;
  // The proxy to use, "" for none; the environment's NO_PROXY is never read
  // again. Unset: libcurl's own reading of the proxy variables.
  std::optional<std::string> Proxy;
  // Off only for printers, whose certificates are their own.
  bool VerifyPeer = true;
  // The certificate authorities to trust, "": the system's.
  std::string CAFile;
  CookieJar* Cookies = nullptr;
  // A connection of its own, closed after the reply.
  bool FreshConnection = false;
  // Ask for the body as it is; a peer that compresses it all the same has it
  // decoded (within the same limits).
  bool IdentityEncoding = false;
};

struct Reply : Outcome {
  HeaderPairs Headers;   // the final response's, in order (an interim 100's are dropped)
  std::string Body;      // when no sink was given
  bool Stopped = false;  // the sink asked to stop (Code: a write error)
  Error ReadError;       // the body's source failed (Code: aborted)
};

// The reply's body, piece by piece, with the reply's status; false stops
// the transfer.
using BodySink = std::function<bool(long status, std::string_view piece)>;

// Runs the request to its end or the context's. A method that is not
// ValidMethod is refused before anything is sent (Finished, Code != 0).
Reply Do(const Context& ctx, const Request& req, const BodySink& sink = {});

// A connection alone (through the proxy's CONNECT tunnel when there is
// one, TLS for https), for a protocol of the caller's own over it.
struct ConnectRequest {
  std::string URL{};  // "https://host:port/"
  std::string Proxy{};
  std::string CAFile{};
  std::chrono::milliseconds Timeout{20000};
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class IO { Done, Again, Failed };
  // Without blocking; what went or came is in *n. Done with *n == 0 from
  // Recv: the peer ended the connection.
  IO Send(const char* data, size_t size, size_t* n);
  IO Recv(char* buf, size_t size, size_t* n);
  // The socket to wait on, the system's socket value.
  uintptr_t Socket() const { return socket_; }
  // libcurl's text for the last failure.
  std::string LastError() const;

 private:
  Connection() = default;
  void* easy_ = nullptr;
  uintptr_t socket_ = 0;
  int last_ = 0;
  char errbuf_[256] = {0};
  friend Result<std::unique_ptr<Connection>> Connect(const Context&, const ConnectRequest&);
};

// Fails with the context's error when it ended the attempt.
Result<std::unique_ptr<Connection>> Connect(const Context& ctx, const ConnectRequest& req);

}  // namespace tarnel::net
