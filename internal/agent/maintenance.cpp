// Queue maintenance and diagnostics: the session's side of them. The work is
// the print module's (print::NetQueues, print::Operations) and the maint
// module's (the findings outbox, the maintenance state); this file makes
// those objects, starts their loops and routes what they need.
#include <mutex>

#include "internal/agent/agent_features.hpp"
#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/config/config.hpp"
#include "internal/maint/findings.hpp"
#include "internal/maint/maint.hpp"
#include "internal/print/netqueue.hpp"
#include "internal/print/printers.hpp"
#include "internal/print/queueops.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>>& QueueFindingTypes() {
  static const std::set<std::string, std::less<>> types = {
      "queue_stopped", "queue_offline", "job_stuck", "job_undelivered", "wsd_port", "duplicate_queue"};
  return types;
}

namespace {

// A loop that each new configuration kicks.
class KickedByConfig : public LoopFeature {
 public:
  using LoopFeature::LoopFeature;
  void Apply(const api::Config&) override { kick(); }
};

// The network-and-queues report of a session, found by the session's client,
// so that the queue operations can have it look again after a change.
class ReportKicks {
 public:
  void Add(const api::Client* client, print::NetQueues* report) {
    std::lock_guard lock(mu_);
    reports_[client] = report;
  }
  // Only its own entry: a later session's report may have taken the key.
  void Remove(const api::Client* client, print::NetQueues* report) {
    std::lock_guard lock(mu_);
    if (auto it = reports_.find(client); it != reports_.end() && it->second == report) reports_.erase(it);
  }
  void Kick(const api::Client* client) {
    std::lock_guard lock(mu_);
    if (auto it = reports_.find(client); it != reports_.end()) it->second->Kick();
  }

 private:
  std::mutex mu_;
  std::map<const api::Client*, print::NetQueues*> reports_;
};

ReportKicks& reportKicks() {
  static ReportKicks k;
  return k;
}

class NetQueues : public Feature {
 public:
  explicit NetQueues(const FeatureParams& p)
      : p_(p),
        report_({.Log = p.Log,
                 .Client = p.Client,
                 .Targets =
                     [remote = p.Remote] {
                       std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
                       return cfg ? cfg->QueueTargets : std::vector<api::QueueTarget>{};
                     },
                 .Defaults =
                     [printers = p.Printers] {
                       std::map<std::string, bool> out;
                       if (!printers) return out;
                       for (const print::Info& i : printers->localPrinters(false)) out[i.Name] = i.Default;
                       return out;
                     }}) {
    if (p_.Client) reportKicks().Add(p_.Client, &report_);
  }
  ~NetQueues() override {
    if (p_.Client) reportKicks().Remove(p_.Client, &report_);
  }
  std::string_view Name() const override { return "net_queues"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    report_.Run(ctx);
  }

 private:
  const FeatureParams p_;
  print::NetQueues report_;
};

// The Tarnel's queue operations: applied by the service, waiting for the
// person in a window; each new configuration brings a pass. The window
// reaches the waiting ones through the agent's holder while the feature lives.
class Operations : public Feature {
 public:
  explicit Operations(const FeatureParams& p)
      : p_(p),
        ops_(std::make_shared<print::Operations>(print::Operations::Options{
            .Log = p.Log,
            .Client = p.Client,
            .Wanted =
                [remote = p.Remote] {
                  std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
                  return cfg ? cfg->Operations : std::vector<api::Operation>{};
                },
            .Elevate = p.Elevate,
            .Service = p.Service,
            .Changed = p.Changed,
            .KickReport = [client = p.Client] { reportKicks().Kick(client); }})) {
    if (p_.Shared) p_.Shared->Maintenance().Attach(ops_);
  }
  ~Operations() override {
    if (p_.Shared) p_.Shared->Maintenance().Detach(ops_.get());
  }
  std::string_view Name() const override { return "operations"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    ops_->Run(ctx);
  }
  void Apply(const api::Config&) override { ops_->Kick(); }

 private:
  const FeatureParams p_;
  std::shared_ptr<print::Operations> ops_;
};

// The outbox and the maintenance state a feature made without the agent's
// holder keeps for itself.
struct OwnMaintenance {
  std::unique_ptr<maint::Outbox> outbox;
  std::unique_ptr<maint::Maintenance> state;
  explicit OwnMaintenance(const FeatureParams& p) : outbox(newOutbox(p.Log, p.Cfg)) {
    maint::Maintenance::Options o = maintenanceOptions(p.Log, p.Service, p.Cfg, outbox.get());
    o.Rules = [remote = p.Remote]() -> std::optional<api::MaintenanceConfig> {
      std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
      return cfg ? cfg->Maintenance : std::nullopt;
    };
    o.Changed = p.Changed;
    o.Announce = [emit = p.Emit](const maint::HeldJobView& v) {
      if (emit) emit("held-job", std::any(v));
    };
    o.Elevate = p.Elevate;
    state = std::make_unique<maint::Maintenance>(std::move(o));
  }
};

// The maintenance loop of a session over the agent's maintenance state.
class MaintenanceLoop : public Feature {
 public:
  explicit MaintenanceLoop(const FeatureParams& p)
      : p_(p),
        own_(p.Shared ? nullptr : std::make_unique<OwnMaintenance>(p)),
        state_(p.Shared ? p.Shared->Maintenance().State() : *own_->state) {}
  std::string_view Name() const override { return "maintenance"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    state_.Run(ctx);
  }

 private:
  const FeatureParams p_;
  std::unique_ptr<OwnMaintenance> own_;
  maint::Maintenance& state_;
};

// The findings sender of a session: the agent's outbox, sent with the
// session's client.
class Findings : public Feature {
 public:
  explicit Findings(const FeatureParams& p)
      : p_(p),
        own_(p.Shared ? nullptr : newOutbox(p.Log, p.Cfg)),
        outbox_(p.Shared ? p.Shared->Maintenance().Findings() : *own_) {}
  std::string_view Name() const override { return "findings"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    if (!p_.Client) return;
    outbox_.Run(ctx, maint::ClientPoster(*p_.Client), [this] {
      if (p_.Disconnected) p_.Disconnected();
    });
  }

 private:
  const FeatureParams p_;
  std::unique_ptr<maint::Outbox> own_;
  maint::Outbox& outbox_;
};

}  // namespace

std::unique_ptr<Feature> RepointsFeature(const FeatureParams& p) {
  return std::make_unique<LoopFeature>(p, LoopSpec{.Name = "repoints", .Every = 5min});
}

std::unique_ptr<Feature> FindingsFeature(const FeatureParams& p) {
  return std::make_unique<Findings>(p);
}

std::unique_ptr<Feature> MaintenanceFeature(const FeatureParams& p) {
  return std::make_unique<MaintenanceLoop>(p);
}

std::unique_ptr<Feature> FixOrdersFeature(const FeatureParams& p) {
  return std::make_unique<KickedByConfig>(
      p, LoopSpec{.Name = "fix_orders", .Every = 1min, .Kicked = true, .ServiceOnly = true});
}

std::unique_ptr<Feature> NetQueuesFeature(const FeatureParams& p) {
  return std::make_unique<NetQueues>(p);
}

std::unique_ptr<Feature> OperationsFeature(const FeatureParams& p) {
  return std::make_unique<Operations>(p);
}

}  // namespace tarnel::agent
