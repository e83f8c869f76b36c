// The printer fleet and the panel relay: the session's side of them.
#include "internal/agent/agent_features.hpp"
#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/config/config.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/fleet/loop.hpp"
#include "internal/fleet/panel.hpp"
#include "internal/print/probe.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>>& PanelMethods() {
  return fleet::PanelMethods();
}

namespace {

// The session's side of the fleet: the agent's fleet::Fleet (its readings
// and driverless answers outlive the session), handed the Tarnel's fleet
// record and the session's posts. Made alone, the feature keeps its own.
class Fleet : public Feature {
 public:
  explicit Fleet(const FeatureParams& p) : p_(p) {
    if (!p_.Shared) {
      findings_ = newOutbox(p_.Log, p_.Cfg);
      own_ = std::make_unique<fleet::Fleet>(fleetOptions(
          p_.Log, p_.Cfg, findings_.get(),
          [this] {
            std::lock_guard lock(mu_);
            return cfg_;
          },
          [this] {
            if (p_.Disconnected) p_.Disconnected();
          }));
    }
  }
  std::string_view Name() const override { return "fleet"; }

  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", "fleet"}});
    if (!p_.Client) return;
    if (p_.Shared) p_.Shared->SetFleetDisconnected(p_.Disconnected);
    fleet().Run(ctx, fleet::ClientPosts(*p_.Client));
    if (p_.Shared) p_.Shared->SetFleetDisconnected(nullptr);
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
      p_.Shared->SetFleetConfig(std::move(fc));
    } else {
      std::lock_guard lock(mu_);
      cfg_ = std::move(fc);
    }
    if (cfg.Fleet && !cfg.Fleet->ReadNow.empty()) fleet().Kick();
  }

 private:
  fleet::Fleet& fleet() { return p_.Shared ? p_.Shared->Fleet() : *own_; }

  const FeatureParams p_;
  std::mutex mu_;
  std::optional<fleet::Config> cfg_;
  std::unique_ptr<maint::Outbox> findings_;  // before the fleet, which reports into it
  std::unique_ptr<fleet::Fleet> own_;
};

// The session's side of the panel relay: the loop object of internal/fleet,
// handed the held configuration's panel sessions and the session's client.
class Panels : public Feature {
 public:
  explicit Panels(const FeatureParams& p) : p_(p), relay_(options()) {}
  std::string_view Name() const override { return "panels"; }

  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", "panels"}});
    if (!p_.Client) return;
    relay_.Run(ctx);
  }
  // A new configuration may list panel sessions: the relay looks again.
  void Apply(const api::Config& /*cfg*/) override { relay_.Recheck(); }
  bool Take(const PushEvent& ev) override {
    if (ev.Name != "local.panel.request") return false;
    relay_.Kick();
    return true;
  }

 private:
  fleet::PanelRelay::Options options() {
    fleet::PanelRelay::Options o;
    o.Sessions = [this] {
      auto cfg = p_.Remote ? p_.Remote() : nullptr;
      return cfg ? fleet::panelSessionsOf(cfg->Panels) : std::map<std::string, api::PanelSession>{};
    };
    o.Pending = [this](const Context& ctx) { return api::PendingPanelExchanges(ctx, *p_.Client); };
    o.Answer = [this](const Context& ctx, int64_t id, const fleet::PanelAnswer& a) {
      return api::AnswerPanelExchange(ctx, *p_.Client, id, a.Status, a.Headers, crypto::Base64Encode(a.Body));
    };
    o.Refresh = [this](const Context&) { return p_.RefreshConfig ? p_.RefreshConfig(false) : Error{}; };
    o.Log = p_.Log;
    return o;
  }

  const FeatureParams p_;
  fleet::PanelRelay relay_;
};

}  // namespace

std::unique_ptr<Feature> FleetFeature(const FeatureParams& p) {
  return std::make_unique<Fleet>(p);
}

std::unique_ptr<Feature> PanelsFeature(const FeatureParams& p) {
  return std::make_unique<Panels>(p);
}

}  // namespace tarnel::agent
