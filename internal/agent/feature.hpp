// What the agent asks of each feature it runs: one object per feature, made by
// a factory the host can replace, owned by the session (or, for the few that
// live as long as the process, by the agent). The agent only starts its loop,
// hands it each new configuration, routes it the push events it takes and
// asks it for its notices and its share of the heartbeat.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/notice/notice.hpp"

namespace tarnel::config {
class File;
class Secrets;
}  // namespace tarnel::config
namespace tarnel::history {
class Store;
}
namespace tarnel::api {
class Client;
struct Config;
struct Heartbeat;
}  // namespace tarnel::api
namespace tarnel::print {
class Printers;
}

namespace tarnel::agent {

class AgentFeatures;
class ServiceStatus;

// One event of the push channel.
struct PushEvent {
  std::string Name{};
  std::string Data{};
};

// What a feature is made with. Client and AccountID are empty for the
// features that the agent itself owns.
struct FeatureParams {
  Logger Log{};
  bool Service = false;
  config::File* Cfg = nullptr;
  // The agent's secret store (data connections' passwords, among others).
  std::shared_ptr<config::Secrets> Secrets{};
  history::Store* Store = nullptr;
  const api::Client* Client = nullptr;
  std::string AccountID{};
  // The heartbeat's period as the held configuration sets it.
  std::function<Duration()> HeartbeatEvery{};
  // Something the window shows has changed.
  std::function<void()> Changed{};
  // An event for the host.
  std::function<void(const std::string& kind, const std::any& payload)> Emit{};
  // The session's own, unset for the agent's features: the Tarnel refused
  // the token; a configuration pull, waited for; a heartbeat soon.
  std::function<void()> Disconnected{};
  std::function<Error(bool force)> RefreshConfig{};
  std::function<void()> KickHeartbeat{};
  // The session's: a configuration pull soon, not waited for.
  std::function<void()> KickRefresh{};
  // The Tarnel's held configuration, or none.
  std::function<std::shared_ptr<const api::Config>()> Remote{};
  // The computer's queues as the agent keeps them, for as long as it lives.
  std::shared_ptr<print::Printers> Printers{};
  // The feature objects that outlive the session; none for a feature made
  // alone, which then keeps its own.
  AgentFeatures* Shared = nullptr;
  // Runs this program with administrator rights (the window's); unset: none.
  std::function<Error(const Context& ctx, const std::vector<std::string>& args)> Elevate{};
  // The service's status file (which writes nothing outside the service).
  ServiceStatus* Status = nullptr;
};

class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view Name() const = 0;
  // Its own loop, with its own kick, until ctx ends.
  virtual void Run(const Context& ctx) = 0;
  // A new configuration from the Tarnel has been vetted and applied.
  virtual void Apply(const api::Config& /*cfg*/) {}
  // A push event; true when it was this feature's.
  virtual bool Take(const PushEvent& /*ev*/) { return false; }
  virtual std::vector<notice::Notice> Notices() const { return {}; }
  // Its share of what the Tarnel is told of this computer.
  virtual void View(api::Heartbeat& /*hb*/) const {}
  // The heartbeat with that share reached the Tarnel, or did not.
  virtual void Sent(bool /*accepted*/) {}
};

using FeatureFactory = std::function<std::unique_ptr<Feature>(const FeatureParams&)>;
// Factories by feature name: each replaces the feature's own; one that makes
// nothing leaves the feature out.
using FeatureFactories = std::map<std::string, FeatureFactory, std::less<>>;

}  // namespace tarnel::agent
