// The printer fleet and the panel relay: the session's side of them.
#include "internal/agent/agent_features.hpp"
#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/config/config.hpp"
#include "internal/fleet/loop.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>>& PanelMethods() {
  static const std::set<std::string, std::less<>> methods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  return methods;
}

namespace {

// The session's side of the fleet: the agent's fleet::Fleet (its readings
// and driverless answers outlive the session), handed the Tarnel's fleet
// record and the session's posts. Made alone, the feature keeps its own.
class Fleet : public Feature {
 public:
  explicit Fleet(const FeatureParams& p) : p_(p) {
    if (!p_.Shared)
      own_ = std::make_unique<fleet::Fleet>(fleetOptions(
          p_.Log, p_.Cfg,
          [this] {
            std::lock_guard lock(mu_);
            return cfg_;
          },
          [this] {
            if (p_.Disconnected) p_.Disconnected();
          }));
  }
  std::string_view Name() const override { return "fleet"; }

  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", "fleet"}});
    if (!p_.Client) return;
    if (p_.Shared) p_.Shared->Fleet().SetDisconnected(p_.Disconnected);
    fleet().Run(ctx, fleet::ClientPosts(*p_.Client));
    if (p_.Shared) p_.Shared->Fleet().SetDisconnected(nullptr);
  }
  // The driverless probes end with the feature's own fleet::Fleet (its
  // destructor cancels and joins them): none touches it after it is gone.
  ~Fleet() override {
    if (own_) own_->Close();
  }

  // A configuration asking for a reading now gets one.
  void Apply(const api::Config& cfg) override {
    std::optional<fleet::Config> fc =
        cfg.Fleet ? std::optional<fleet::Config>(fleet::ConfigOf(*cfg.Fleet)) : std::nullopt;
    if (p_.Shared) {
      p_.Shared->Fleet().SetConfig(std::move(fc));
    } else {
      std::lock_guard lock(mu_);
      cfg_ = std::move(fc);
    }
    if (cfg.Fleet && !cfg.Fleet->ReadNow.empty()) fleet().Kick();
  }

 private:
  fleet::Fleet& fleet() { return p_.Shared ? p_.Shared->Fleet().Fleet() : *own_; }

  const FeatureParams p_;
  std::mutex mu_;
  std::optional<fleet::Config> cfg_;
  std::unique_ptr<fleet::Fleet> own_;
};

class Panels : public LoopFeature {
 public:
  explicit Panels(const FeatureParams& p)
      : LoopFeature(p, {.Name = "panels", .First = 2s, .Every = 2s, .Kicked = true}) {}
  bool Take(const PushEvent& ev) override {
    if (ev.Name != "local.panel.request") return false;
    kick();
    return true;
  }
};

}  // namespace

std::unique_ptr<Feature> FleetFeature(const FeatureParams& p) {
  return std::make_unique<Fleet>(p);
}

std::unique_ptr<Feature> PanelsFeature(const FeatureParams& p) {
  return std::make_unique<Panels>(p);
}

}  // namespace tarnel::agent
