// The printer fleet and the panel relay: the session's side of them.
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

// The session's side of the fleet: the loop object of internal/fleet, handed
// the Tarnel's fleet record, the session's posts and the agent's SNMP settings.
class Fleet : public Feature {
 public:
  explicit Fleet(const FeatureParams& p) : p_(p), fleet_(options()) {}
  std::string_view Name() const override { return "fleet"; }

  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", "fleet"}});
    if (!p_.Client) return;
    fleet_.Run(ctx, fleet::ClientPosts(*p_.Client));
  }
  // The driverless probes end with the feature (fleet::Fleet's destructor
  // cancels and joins them): none touches it after it is gone.
  ~Fleet() override { fleet_.Close(); }

  // A configuration asking for a reading now gets one.
  void Apply(const api::Config& cfg) override {
    {
      std::lock_guard lock(mu_);
      cfg_ = cfg.Fleet ? std::optional<fleet::Config>(fleet::ConfigOf(*cfg.Fleet)) : std::nullopt;
    }
    if (cfg.Fleet && !cfg.Fleet->ReadNow.empty()) fleet_.Kick();
  }

 private:
  fleet::Fleet::Options options() {
    fleet::Fleet::Options o;
    o.Config = [this] {
      std::lock_guard lock(mu_);
      return cfg_;
    };
    o.SNMP = [this] {
      // Community and port of printing.snmp; the time-out and retries stay
      // at each operation's own default.
      fleet::Settings s;
      if (p_.Cfg) {
        if (auto snmp = p_.Cfg->Printing().SNMP) {
          s.Community = snmp->Community;
          s.Port = int(snmp->Port);
        }
      }
      return s;
    };
    o.IsDisconnected = [](const Error& e) { return Is(e, api::ErrDisconnected); };
    o.Disconnected = [this] {
      if (p_.Disconnected) p_.Disconnected();
    };
    o.Log = p_.Log;
    // Until the findings outbox is in this build, a finding is at least logged.
    o.ReportFinding = [log = p_.Log](const fleet::Finding& f) {
      log.Info("fleet: finding", {{"key", f.Key}, {"severity", f.Severity}, {"ip", f.IP}});
    };
    o.Probe = [](const Context& ctx, const std::string& host) { return print::Driverless(ctx, host); };
    return o;
  }

  const FeatureParams p_;
  std::mutex mu_;
  std::optional<fleet::Config> cfg_;
  fleet::Fleet fleet_;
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
      // The client writes no headers as an empty object rather than null.
      return api::AnswerPanelExchange(ctx, *p_.Client, id, a.Status,
                                      a.Headers.value_or(std::map<std::string, std::string>{}),
                                      crypto::Base64Encode(a.Body));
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
