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
#include "internal/maint/analysis.hpp"
#include "internal/maint/findings.hpp"
#include "internal/maint/maint.hpp"
#include "internal/print/netqueue.hpp"
#include "internal/print/printers.hpp"
#include "internal/print/queueops.hpp"
#include "internal/print/repoint.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

// The set is built at the first call and lives until the program ends, so the reference may be
// kept. With std::less<> a lookup by string_view needs no temporary string.
const std::set<std::string, std::less<>>& QueueFindingTypes() {
  static const std::set<std::string, std::less<>> types = {
      "queue_stopped", "queue_offline", "job_stuck", "job_undelivered", "wsd_port", "duplicate_queue"};
  return types;
}

namespace {

// The network-and-queues report of a session, found by the session's client,
// so that the queue operations can have it look again after a change.
class ReportKicks {
 public:
  // A second report under the same client replaces the first, so a kick goes to the latest one.
  void Add(const api::Client* client, print::NetQueues* report) {
    std::lock_guard lock(mu_);
    reports_[client] = report;
  }
  // Only its own entry: a later session's report may have taken the key.
  void Remove(const api::Client* client, print::NetQueues* report) {
    // For example, report A is added under a client, then B under the same one. When A goes, the
    // entry holds B, the pointers differ and B stays reachable.
    std::lock_guard lock(mu_);
    if (auto it = reports_.find(client); it != reports_.end() && it->second == report) reports_.erase(it);
  }
  void Kick(const api::Client* client) {
    // The lock is kept during the report's Kick. A report being destroyed waits in Remove until
    // the call is over, so the pointer cannot dangle. In turn, a report's Kick must not call back
    // into this class, as the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (auto it = reports_.find(client); it != reports_.end()) it->second->Kick();
  }

 private:
  std::mutex mu_;
  // Neither pointer is owned. An entry is valid because the NetQueues feature adds it once its
  // report exists and removes it before the report is destroyed.
  std::map<const api::Client*, print::NetQueues*> reports_;
};

// One registry for the whole process, since the features that meet here hold no reference to each
// other. The queue operations look their client up at the moment of the kick, so it does not
// matter which feature was made first; without a report the kick does nothing.
ReportKicks& reportKicks() {
  static ReportKicks k;
  return k;
}

// Runs the report on a session's network and queues, and keeps it registered for kicks from
// construction to destruction, even while Run is not active.
class NetQueues : public Feature {
 public:
  explicit NetQueues(const FeatureParams& p)
      : p_(p),
        report_({.Log = p.Log,
                 .Client = p.Client,
                 .Targets =
                     [remote = p.Remote] {
                       // The configuration is fetched at each call, so the report sees the one
                       // held now. The local shared_ptr keeps it alive while its targets are
                       // copied out; without a configuration the list is empty.
                       std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
                       return cfg ? cfg->QueueTargets : std::vector<api::QueueTarget>{};
                     },
                 .Defaults =
                     [printers = p.Printers] {
                       // Maps each local printer's name to whether it is the default one. Without
                       // a printers object the map is empty.
                       std::map<std::string, bool> out;
                       if (!printers) return out;
                       for (const print::Info& i : printers->localPrinters(false)) out[i.Name] = i.Default;
                       return out;
                     },
                 .Sent = p.Shared ? p.Shared->Memory().QueueReport : nullptr}) {
    // By now report_ is fully built, so a kick from another thread may arrive at once. Without a
    // client there is no key to register it under.
    if (p_.Client) reportKicks().Add(p_.Client, &report_);
  }
  ~NetQueues() override {
    // The body of a destructor runs before the members are destroyed, so the entry is gone while
    // report_ still exists.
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
                  // Read anew for every call, so a pass started by Apply works on the
                  // configuration held at that time.
                  std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
                  return cfg ? cfg->Operations : std::vector<api::Operation>{};
                },
            .Elevate = p.Elevate,
            .Service = p.Service,
            .Changed = p.Changed,
            .KickReport = [client = p.Client] { reportKicks().Kick(client); },
            .Tables = p.Shared ? p.Shared->Memory().Operations : nullptr})) {
    // Lent out only after ops_ is complete, as the window may use it from another thread straight
    // away.
    if (p_.Shared) p_.Shared->Operations().Attach(ops_);
  }
  ~Operations() override {
    // The pointer tells the holder which object is being taken back, so that one lent by a later
    // session can stay.
    if (p_.Shared) p_.Shared->Operations().Detach(ops_.get());
  }
  std::string_view Name() const override { return "operations"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    ops_->Run(ctx);
  }
  // The configuration passed in is not used: the kick asks for a pass, and the pass gets its
  // operations through Wanted.
  void Apply(const api::Config&) override { ops_->Kick(); }

 private:
  const FeatureParams p_;
  // Shared because the holder is given it too: a copy held elsewhere keeps the object alive after
  // this feature has gone.
  std::shared_ptr<print::Operations> ops_;
};

// The outbox and the maintenance state a feature made without the agent's
// holder keeps for itself.
struct OwnMaintenance {
  // The outbox must stay declared before the state, which is given a raw pointer to it. Members
  // are built in this order and destroyed in reverse, so the state goes first.
  std::unique_ptr<maint::Outbox> outbox;
  std::unique_ptr<maint::Maintenance> state;
  explicit OwnMaintenance(const FeatureParams& p) : outbox(newOutbox(p.Log, p.Cfg)) {
    maint::Maintenance::Options o = maintenanceOptions(p.Log, p.Service, p.Cfg, outbox.get());
    o.Rules = [remote = p.Remote]() -> std::optional<api::MaintenanceConfig> {
      // No configuration and a configuration without maintenance rules give the same answer,
      // nullopt.
      std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
      return cfg ? cfg->Maintenance : std::nullopt;
    };
    o.Changed = p.Changed;
    o.Announce = [emit = p.Emit](const maint::HeldJobView& v) {
      // The view travels inside a std::any, so a receiver has to cast it to exactly
      // maint::HeldJobView.
      if (emit) emit("held-job", std::any(v));
    };
    o.Elevate = p.Elevate;
    // Made last, because the options are moved into it and have to be complete.
    state = std::make_unique<maint::Maintenance>(std::move(o));
  }
};

// The maintenance loop of a session over the agent's maintenance state.
class MaintenanceLoop : public Feature {
 public:
  // With a holder the loop works on the agent's state, which outlasts the session; own_ then stays
  // null. Without one it makes its own. Only the chosen branch is evaluated, so the null own_ is
  // not dereferenced.
  explicit MaintenanceLoop(const FeatureParams& p)
      : p_(p),
        own_(p.Shared ? nullptr : std::make_unique<OwnMaintenance>(p)),
        state_(p.Shared ? p.Shared->Maintenance() : *own_->state) {}
  std::string_view Name() const override { return "maintenance"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    state_.Run(ctx);
  }

 private:
  const FeatureParams p_;
  // Has to come before state_, which may refer to what it owns.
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
        outbox_(p.Shared ? p.Shared->Findings() : *own_) {}
  std::string_view Name() const override { return "findings"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    // Sending needs a client, so without one the loop ends here and the outbox is left as it is.
    if (!p_.Client) return;
    // The callback uses this, so the feature has to outlive Run. Disconnected may be empty, and
    // calling an empty std::function would throw.
    outbox_.Run(ctx, maint::ClientPoster(*p_.Client), [this] {
      if (p_.Disconnected) p_.Disconnected();
    });
  }

 private:
  const FeatureParams p_;
  // Declared before outbox_, which is bound to it when there is no holder.
  std::unique_ptr<maint::Outbox> own_;
  maint::Outbox& outbox_;
};

// Returns a copy, so the caller does not depend on the configuration staying in place. The repoint
// loop and the analysis both read their orders through it.
std::vector<api::Repoint> repointsOf(const std::function<std::shared_ptr<const api::Config>()>& remote) {
  std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
  return cfg ? cfg->Repoints : std::vector<api::Repoint>{};
}

// Community and port of printing.snmp; time-outs stay at the reader's own.
fleet::Settings snmpSettings(const config::File* cfg) {
  fleet::Settings s;
  // Without a configuration file or an SNMP section the settings keep their defaults. The callers
  // wrap this in a closure, so a changed setting is seen at the next reading.
  if (cfg) {
    if (auto snmp = cfg->Printing().SNMP) {
      s.Community = snmp->Community;
      s.Port = int(snmp->Port);
    }
  }
  return s;
}

// The Tarnel's repoint orders of a session.
class RepointLoop : public Feature {
 public:
  // The findings and the service check come from the same pair, either the holder's or the one in
  // own_, so both belong to one maintenance state.
  explicit RepointLoop(const FeatureParams& p)
      : p_(p),
        own_(p.Shared ? nullptr : std::make_unique<OwnMaintenance>(p)),
        loop_({.Log = p.Log,
               .Service = p.Service,
               .Findings = p.Shared ? &p.Shared->Findings() : own_->outbox.get(),
               .Wanted = [remote = p.Remote] { return repointsOf(remote); },
               .SNMP = [cfg = p.Cfg] { return snmpSettings(cfg); },
               .ServiceHere = [state = p.Shared ? &p.Shared->Maintenance()
                                                : own_->state.get()] { return state->serviceRunsHere(); },
               .ReadCaps =
                   [printers = p.Printers] {
                     if (printers) printers->maybeReadCaps(true);
                   },
               // A person's process moves a queue through the elevated helper.
               .Move =
                   [service = p.Service, elevate = p.Elevate](const Context& ctx, const api::Repoint& r) {
                     // The service calls the print module directly. Both branches carry the same
                     // queue, old port and new port.
                     if (service) return print::Repoint(r.Queue, r.From, r.To);
                     return print::fixElevated(
                         ctx, {.Action = "repoint", .Queue = r.Queue, .From = r.From, .To = r.To}, elevate);
                   },
               .Attempts = p.Shared ? p.Shared->Memory().RepointAttempts : nullptr}) {}
  std::string_view Name() const override { return "repoints"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    loop_.Run(ctx);
  }

 private:
  const FeatureParams p_;
  // Declared before loop_, which may hold raw pointers into it: the loop is built after it and
  // destroyed before it.
  std::unique_ptr<OwnMaintenance> own_;
  maint::Repoints loop_;
};

// The answer to a fix order, sent with the session's client; none without one.
decltype(maint::FixOrders::Options::Report) reporterOf(const api::Client* client) {
  // The null becomes an empty std::function, which the loop can test for. Otherwise the closure
  // keeps only the pointer, so the client has to outlive it.
  if (!client) return nullptr;
  return [client](const Context& ctx, const std::string& uuid, const std::string& status,
                  const std::string& error) { return api::ReportFix(ctx, *client, uuid, status, error); };
}

// The service's fix orders of a session, examined by an analysis of their
// own over the agent's maintenance state; each new configuration brings a pass.
class FixOrderLoop : public Feature {
 public:
  // The analysis takes a function for its client because AnalysisOptions also serves callers whose
  // client may change; here it gives the session's own one each time.
  explicit FixOrderLoop(const FeatureParams& p)
      : p_(p),
        own_(p.Shared ? nullptr : std::make_unique<OwnMaintenance>(p)),
        analysis_(AnalysisOptions(
            p.Log, p.Service, p.Cfg, p.Shared ? &p.Shared->Findings() : own_->outbox.get(),
            p.Shared ? &p.Shared->Maintenance() : own_->state.get(), p.Remote,
            [client = p.Client] { return client; }, p.Changed)),
        loop_({.Log = p.Log,
               .Service = p.Service,
               .Analyser = &analysis_,
               .Wanted =
                   [remote = p.Remote] {
                     std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
                     // Without a configuration there are no orders, which differs from an error:
                     // the pass simply gets an empty list.
                     return cfg ? cfg->Fixes : std::vector<api::FixOrder>{};
                   },
               .Report = reporterOf(p.Client),
               .Handled = p.Shared ? p.Shared->Memory().FixesHandled : nullptr}) {}
  std::string_view Name() const override { return "fix_orders"; }
  void Run(const Context& ctx) override {
    if (!p_.Service) return;  // the service's alone
    p_.Log.Debug("loop started", {{"loop", Name()}});
    loop_.Run(ctx);
  }
  // Only signals the loop. The new orders are read through Wanted, not from the argument.
  void Apply(const api::Config&) override { loop_.kick().Send(); }

 private:
  const FeatureParams p_;
  // The order of these members is needed: analysis_ may point into own_, and loop_ points to
  // analysis_. Destruction runs the other way, so nothing is used after it has gone.
  std::unique_ptr<OwnMaintenance> own_;
  maint::Analysis analysis_;
  maint::FixOrders loop_;
};

}  // namespace

maint::Analysis::Options AnalysisOptions(const Logger& log, bool service, const config::File* cfg,
                                         maint::Outbox* findings, maint::Maintenance* state,
                                         std::function<std::shared_ptr<const api::Config>()> remote,
                                         std::function<const api::Client*()> client,
                                         std::function<void()> changed) {
  // The file, the outbox and the state are passed as raw pointers and have to outlive the
  // analysis. The functions are copied into the closures and run at each use, so a later
  // configuration or client is picked up.
  return {.Log = log,
          .Service = service,
          .Findings = findings,
          .State = state,
          .Changed = std::move(changed),
          .Repoints = [remote] { return repointsOf(remote); },
          .SNMP = [cfg] { return snmpSettings(cfg); },
          .RequestFix = [client](const Context& ctx, const api::FixRequest& r) -> Result<api::FixReply> {
            // The client is asked for at each request, since a session may have begun or ended
            // since the last one. A missing function and a null client both give ErrNotConnected
            // before anything is sent.
            const api::Client* c = client ? client() : nullptr;
            if (!c) return Fail(ErrNotConnected);
            return api::RequestFix(ctx, *c, r.Key, r.Type, r.Queue);
          },
          .FixStatus = [client](const Context& ctx, const std::string& uuid) -> Result<api::FixOrderStatus> {
            // Same rule as for RequestFix: no session, no request.
            const api::Client* c = client ? client() : nullptr;
            if (!c) return Fail(ErrNotConnected);
            return api::FixStatus(ctx, *c, uuid);
          }};
}

// The caller sees only the Feature interface. The parameters are copied into the feature, but what
// their raw pointers refer to, such as the client and the holder, has to outlive it.
std::unique_ptr<Feature> RepointsFeature(const FeatureParams& p) {
  return std::make_unique<RepointLoop>(p);
}

std::unique_ptr<Feature> FindingsFeature(const FeatureParams& p) {
  return std::make_unique<Findings>(p);
}

std::unique_ptr<Feature> MaintenanceFeature(const FeatureParams& p) {
  return std::make_unique<MaintenanceLoop>(p);
}

std::unique_ptr<Feature> FixOrdersFeature(const FeatureParams& p) {
  return std::make_unique<FixOrderLoop>(p);
}

std::unique_ptr<Feature> NetQueuesFeature(const FeatureParams& p) {
  return std::make_unique<NetQueues>(p);
}

std::unique_ptr<Feature> OperationsFeature(const FeatureParams& p) {
  return std::make_unique<Operations>(p);
}

}  // namespace tarnel::agent
