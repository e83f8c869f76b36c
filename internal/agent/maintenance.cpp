// Queue maintenance and diagnostics: the session's side of them. The work is
// the print module's (print::NetQueues, print::Operations) and the maint
// module's (the findings outbox, the maintenance state); this file makes
// those objects, starts their loops and routes what they need.
#include <mutex>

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
// person in a window; each new configuration brings a pass.
class Operations : public Feature {
 public:
  explicit Operations(const FeatureParams& p)
      : p_(p),
        ops_({.Log = p.Log,
              .Client = p.Client,
              .Wanted =
                  [remote = p.Remote] {
                    std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
                    return cfg ? cfg->Operations : std::vector<api::Operation>{};
                  },
              .Service = p.Service,
              .Changed = p.Changed,
              .KickReport = [client = p.Client] { reportKicks().Kick(client); }}) {}
  std::string_view Name() const override { return "operations"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    ops_.Run(ctx);
  }
  void Apply(const api::Config&) override { ops_.Kick(); }

 private:
  const FeatureParams p_;
  print::Operations ops_;
};

// What the maintenance objects reach of the agent: the hooks of the session
// that runs now, set by its features and cleared when they go.
struct Links {
  std::function<void()> Changed{};
  std::function<void(const std::string&, const std::any&)> Emit{};
  std::function<std::shared_ptr<const api::Config>()> Remote{};
  print::ElevateFunc Elevate{};
  const void* owner = nullptr;
};

// The outbox and the maintenance state of one configuration folder: they
// outlive sessions (pending fixes, retry and snooze times, the outbox), and
// each file is read once per process.
struct Shared {
  std::mutex mu;  // links
  Links links;
  std::unique_ptr<maint::Outbox> outbox;
  std::unique_ptr<maint::Maintenance> state;

  Links current() {
    std::lock_guard lock(mu);
    return links;
  }
};

Shared& sharedFor(const config::File* cfg, const Logger& log = Logger::Discard()) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Shared>> all;
  const std::filesystem::path dir =
      cfg && !cfg->Path().empty() ? cfg->Path().parent_path() : std::filesystem::path();
  std::lock_guard lock(mu);
  std::unique_ptr<Shared>& s = all[dir.string()];
  if (s) return *s;
  s = std::make_unique<Shared>();
  s->outbox = std::make_unique<maint::Outbox>(maint::Outbox::Options{.Dir = dir, .Log = log});
  return *s;
}

// Made with the first session's mode: a process is the service or a
// person's window for all its life.
maint::Maintenance& stateFor(const FeatureParams& p) {
  Shared& s = sharedFor(p.Cfg, p.Log);
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (s.state) return *s.state;
  Shared* self = &s;
  const std::filesystem::path dir =
      p.Cfg && !p.Cfg->Path().empty() ? p.Cfg->Path().parent_path() : std::filesystem::path();
  s.state = std::make_unique<maint::Maintenance>(maint::Maintenance::Options{
      .Dir = dir,
      .Log = p.Log,
      .Service = p.Service,
      .Findings = s.outbox.get(),
      .Rules = [self]() -> std::optional<api::MaintenanceConfig> {
        Links l = self->current();
        std::shared_ptr<const api::Config> cfg = l.Remote ? l.Remote() : nullptr;
        return cfg ? cfg->Maintenance : std::nullopt;
      },
      .HasSession = [self] { return self->current().owner != nullptr; },
      .Changed =
          [self] {
            if (Links l = self->current(); l.Changed) l.Changed();
          },
      .Announce =
          [self](const maint::HeldJobView& v) {
            if (Links l = self->current(); l.Emit) l.Emit("held-job", std::any(v));
          },
      // The elevation of the window whose session runs now; none between sessions.
      .Elevated =
          [self](const Context& ctx, const print::FixSpec& spec) {
            return print::fixElevated(ctx, spec, self->current().Elevate);
          }});
  return *s.state;
}

// The maintenance loop of a session over the agent's maintenance state.
class MaintenanceLoop : public Feature {
 public:
  explicit MaintenanceLoop(const FeatureParams& p) : p_(p), state_(stateFor(p)), shared_(sharedFor(p.Cfg)) {
    std::lock_guard lock(shared_.mu);
    shared_.links = {
        .Changed = p.Changed, .Emit = p.Emit, .Remote = p.Remote, .Elevate = p.Elevate, .owner = this};
  }
  ~MaintenanceLoop() override {
    std::lock_guard lock(shared_.mu);
    if (shared_.links.owner == this) shared_.links = {};
  }
  std::string_view Name() const override { return "maintenance"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    state_.Run(ctx);
  }

 private:
  const FeatureParams p_;
  maint::Maintenance& state_;
  Shared& shared_;
};

// The findings sender of a session: the agent's outbox, sent with the
// session's client.
class Findings : public Feature {
 public:
  explicit Findings(const FeatureParams& p) : p_(p), outbox_(*sharedFor(p.Cfg, p.Log).outbox) {}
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

MaintenanceObjects MaintenanceFor(const config::File* cfg) {
  Shared& s = sharedFor(cfg);
  return {.Findings = s.outbox.get(), .State = s.state.get()};
}

void ReportFinding(const config::File* cfg, const Logger& log, api::Finding f) {
  sharedFor(cfg, log).outbox->Report(std::move(f));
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
