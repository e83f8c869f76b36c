// The push channel: one Pusher Channels (protocol 7) connection over
// WebSocket, kept open for as long as its context lives. The client
// connects, subscribes to the computer's private channel with an
// authorisation its owner obtains, keeps the connection alive with pings,
// hands every application event on, reports "connected" and
// "disconnected", and reconnects with a growing delay whenever the
// connection ends. What the events mean is its owner's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace tarnel::realtime {

// The push endpoint.
struct Options {
  std::string Key;      // the push service's application key
  std::string Host;     // its host
  int64_t Port = 0;     // its port; 0, 80 and 443 are left out of the address
  std::string Scheme;   // "http" or "ws": unencrypted; anything else: TLS
  std::string Path;     // a path prefix before "/app/"
  std::string Channel;  // the private channel to subscribe to
  std::string Client;   // the client's name sent in the address
  std::string Version;  // the client's version sent in the address

  // ws[s]://host[:port]{path}/app/{key}?client=…&flash=false&protocol=7&version=…
  std::string URL() const;
};

// One open WebSocket connection. Writes from several tasks at once are
// serialised (one lane), and a read may run beside a write.
class Conn {
 public:
  virtual ~Conn() = default;
  // The largest message Read accepts; a longer one fails the read.
  virtual void SetReadLimit(size_t bytes) = 0;
  // One whole message, within timeout.
  virtual Result<std::string> Read(const Context& ctx, Duration timeout) = 0;
  // Sends text as one text message, within timeout.
  virtual Error Write(const Context& ctx, std::string_view text, Duration timeout) = 0;
  // Closes with the status and reason (best effort, bounded in time).
  virtual void Close(uint16_t code, std::string_view reason) = 0;
};

// The proxy for a connection to url: "http://[user:password@]host:port", or
// "" to connect directly.
using ProxyFunc = std::function<Result<std::string>(std::string_view url)>;

struct DialOptions {
  // Certificates to trust (a PEM file) instead of the system's store.
  std::string CAFile{};
  // Unset: the standard proxy variables of the environment (HTTPS_PROXY for
  // wss, HTTP_PROXY for ws, NO_PROXY honoured, loopback never proxied).
  ProxyFunc Proxy{};
  std::string UserAgent = "tarnel-local";
};

// Opens a WebSocket connection to a ws:// or wss:// address: wss verifies the
// server's certificate against the trust store and its name (or IP address)
// against the address's host, and sends the host name as SNI. Through a
// proxy, the connection is an HTTP CONNECT tunnel.
Result<std::unique_ptr<Conn>> DialWebSocket(const Context& ctx, const std::string& url,
                                            const DialOptions& opt = {});

// Opens the connection of a client; unset in Client means DialWebSocket with
// its defaults.
using DialFunc = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, const std::string& url)>;

// Deadlines of one connection; the protocol's own, replaceable for tests.
struct Timings {
  Duration Dial = std::chrono::seconds(20);        // connection and handshake
  Duration FirstFrame = std::chrono::seconds(20);  // connection_established
  Duration ReadGrace = std::chrono::seconds(15);   // added to the activity period for each read
  Duration Write = std::chrono::seconds(10);
};

inline constexpr size_t kMaxMessage = 1 << 20;

class Client {
 public:
  realtime::Options Options;
  // Obtains the signed authorisation of a subscription; must be set.
  std::function<Result<std::string>(const Context& ctx, const std::string& socket_id,
                                    const std::string& channel)>
      Auth;
  // Every application event, with its data as raw JSON; may be unset.
  std::function<void(const std::string& event, const std::string& data)> OnEvent;
  // "connected" and "disconnected"; may be unset.
  std::function<void(const std::string& state)> OnState;
  // Unset: the process's default logger (standard error).
  std::optional<Logger> Log;
  // Longest wait between connections; zero: 60 seconds.
  Duration MaxBackoff{};
  DialFunc Dial;
  Timings Timing;
  // The wait between connections; false when the context ended first.
  // Unset: Sleep.
  std::function<bool(const Context& ctx, Duration d)> Wait;

  // Keeps the connection until ctx ends.
  void Run(const Context& ctx);

  // One connection from dial to end; the error that ended it.
  Error session(const Context& ctx);

 private:
  Logger log() const;
  void state(const std::string& s) const;
};

// Reads data into target: a JSON text is unwrapped once (the JSON inside the
// text is read), anything else is read as JSON directly.
Error unwrap(std::string_view data, json::Value& target);

// A frame: {"event", "channel" (when not empty), "data" (raw, when not empty)}.
std::string encodeFrame(std::string_view event, std::string_view channel, std::string_view data);

}  // namespace tarnel::realtime
