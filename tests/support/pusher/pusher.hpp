// Push-channel peers for tests: a scripted WebSocket server that speaks the
// Pusher protocol as far as a test tells it to (the frames a real push
// service never sends: a server "pusher:ping", connection_established with
// its data as an object, error codes on demand, silence), and soketi, the
// real Pusher-protocol server, started on free loopback ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::pusher {

// ---- the scripted server -------------------------------------------------------

struct ScriptedOptions {
  // Send connection_established as soon as a client has connected.
  bool SendEstablished = true;
  // Its data as a JSON object instead of a JSON text holding the object.
  bool DataAsObject = false;
  int64_t ActivityTimeout = 120;
  std::string SocketID = "1.2";
  // Answer "pusher:subscribe" with subscription_succeeded on its channel.
  bool AcceptSubscriptions = true;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedOptions opt = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const;
  // Connections accepted so far (1, 2, ... in order).
  int Connections() const;
  // Sends text to the latest connection; false when none is open.
  bool Send(const std::string& text);
  // Closes the latest connection with a WebSocket close status.
  void Close(uint16_t code, const std::string& reason = "");
  // The frames received on a connection (1-based; 0: the latest).
  std::vector<std::string> Received(int conn = 0) const;
  // The close status the client sent on a connection, or 0.
  uint16_t CloseCode(int conn) const;
  std::string CloseReason(int conn) const;
  // Waits until pred holds (checked at every change); false on time-out.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- soketi --------------------------------------------------------------------

struct SoketiApp {
  std::string ID = "app-id";
  std::string Key = "app-key";
  std::string Secret = "app-secret";
  // Set: it serves TLS with this PEM certificate and key.
  std::string CertPath{};
  std::string KeyPath{};
};

class Soketi {
 public:
  // Where soketi's server.js is: $TARNEL_SOKETI, else the npm folder of
  // these tests; an error says what is missing (node, the package).
  static Result<std::string> Find();
  // Starts it on free loopback ports (its cluster discovery kept on
  // loopback too) and waits until it answers.
  static Result<std::unique_ptr<Soketi>> Start(SoketiApp app = {});
  ~Soketi();
  Soketi(const Soketi&) = delete;
  Soketi& operator=(const Soketi&) = delete;

  uint16_t Port() const { return port_; }
  const SoketiApp& App() const { return app_; }
  // Triggers an event through the HTTP API, signed with the app's secret;
  // data is the event's payload text.
  Error Trigger(const std::string& channel, const std::string& event, const std::string& data);

 private:
  Soketi() = default;
  bool listening() const;
  Result<std::string> api(const std::string& method, const std::string& path, const std::string& body);

  SoketiApp app_;
  uint16_t port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

}  // namespace tarnel::pusher
