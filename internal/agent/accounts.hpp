// The computer's accounts with the Tarnel: the list in config.json, each
// account's token in the secret store and the tokens the Tarnel refused. Every
// change of the list goes through here, so that the list and the tokens change
// together: pairing, unpairing, switching, a refused token. The account loop
// asks it for the token of each run; the window's service card for a pairing
// code and the device name. No lock is held across a call to the Tarnel, the
// secret store or a save of config.json.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/config/config.hpp"

namespace tarnel::config {
class Secrets;
}

namespace tarnel::agent {

class Session;

// The account's stored token is one the Tarnel refused: it is never sent
// again, and goes as soon as the secret store lets it.
inline const Error ErrTokenRefused = NewError("the Tarnel refused this account's token");

class Accounts {
 public:
  struct Options {
    Logger Log{};
    bool Service = false;
    config::File* Cfg = nullptr;
    std::shared_ptr<config::Secrets> Secrets{};
    // The running session, or none.
    std::function<std::shared_ptr<Session>()> Current{};
    // A pairing was saved and its account is the active one.
    std::function<void()> Paired{};
    // The active account was switched or forgotten: what was held for the
    // previous one goes and the account loop starts again.
    std::function<void()> Switched{};
    // Something the window shows has changed.
    std::function<void()> Changed{};
  };

  explicit Accounts(Options o);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  std::optional<config::Account> Active() const;
  std::vector<config::Account> List() const;
  const std::shared_ptr<config::Secrets>& Secrets() const { return o_.Secrets; }

  // Pairs this computer with the code; the new account becomes the active
  // one. A refused code changes nothing; a token or config.json that cannot
  // be saved puts the list and the token back as they were.
  Result<api::Pairing> Connect(const Context& ctx, const std::string& code, const std::string& tarnel,
                               const std::string& device_name);
  // Unpairs the active account (the Tarnel told when a session runs, the
  // account forgotten here whatever it answers). A failed save of
  // config.json is returned after everything else is done.
  Error Disconnect(const Context& ctx);
  // Makes that account the active one and restarts the session, also when it
  // already was: "no such account" for an id not paired.
  Error Switch(const std::string& id);

  // The token a run of that account uses: the secret store's error as it
  // stands (config::ErrNoToken: none kept), ErrTokenRefused while the stored
  // one is a token the Tarnel refused (deleted here when the store lets it).
  Result<std::string> Token(const Context& ctx, const std::string& account_id);
  // The Tarnel refused that token of the account: deleted when it is still
  // the stored one (a pairing made since keeps its own), else held as refused
  // until the store can delete it.
  void Refused(const std::string& account_id, const std::string& token);

  // A pairing code with which the service pairs as a computer of its own;
  // ErrNotConnected without a session.
  Result<std::string> ServiceConnectCode(const Context& ctx);
  // The device name of the running session's account, else of the active
  // account; empty without one.
  std::string DeviceName() const;

 private:
  std::shared_ptr<Session> current() const;
  void hold(const std::string& account_id, const std::string& token);

  const Options o_;
  mutable std::mutex mu_;
  // Tokens the Tarnel refused whose deletion failed, by account.
  std::map<std::string, std::string> refused_;
};

}  // namespace tarnel::agent
