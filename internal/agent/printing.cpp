// Printing of the Tarnel's jobs and output files, the print log and the
// installation orders: the session's side of them. The work itself is the
// print module's; this file makes its objects and routes what they need.
#include "internal/agent/agent_features.hpp"
#include "internal/agent/features.hpp"
#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/config/config.hpp"
#include "internal/print/install_orders.hpp"
#include "internal/print/print_file.hpp"
#include "internal/print/print_log.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

namespace {

std::filesystem::path configDir(const FeatureParams& p) {
  return p.Cfg ? p.Cfg->Path().parent_path() : std::filesystem::path();
}

// ---- the printing loop: jobs, output files, the heartbeat's printers ----

// A host that made the feature without the agent's queues gets its own.
FeatureParams withPrinters(FeatureParams p) {
  if (!p.Printers)
    p.Printers = std::make_shared<print::Printers>(
        print::Printers::Params{.Log = p.Log, .Service = p.Service, .Cfg = p.Cfg, .Remote = p.Remote});
  return p;
}

class Printing : public Feature {
 public:
  Printing(const FeatureParams& p, print::Printer print)
      : p_(withPrinters(p)),
        data_(DataRunHooks(p)),
        loop_({.Log = p.Log,
               .Queues = p_.Printers.get(),
               .Client = p.Client,
               .Store = p.Store,
               .AccountID = p.AccountID,
               .Dir = configDir(p),
               .Cfg = p.Cfg,
               .HeartbeatEvery = p.HeartbeatEvery,
               .Disconnected = p.Disconnected,
               .RefreshConfig = p.RefreshConfig,
               .Remote = p.Remote,
               .Emit = p.Emit,
               .Changed = p.Changed,
               .Print = std::move(print),
               .PullDataRuns = data_.Runs,
               .PullDataWrites = data_.Writes}) {}
  std::string_view Name() const override { return "printing"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", Name()}});
    loop_.Run(ctx);
    // Its jobs' calls to the Tarnel fail at once now; a printing under way
    // ends within the backend's own limit. Joined here, so that the session
    // joins them with its tasks, before anything they use goes.
    loop_.Wait();
  }
  bool Take(const PushEvent& ev) override {
    if (ev.Name != "local.print.job" && ev.Name != "local.output.file" && ev.Name != "local.data.run" &&
        ev.Name != "local.data.write")
      return false;
    print::KickPrinting(p_.Printers->State());
    return true;
  }
  std::vector<notice::Notice> Notices() const override {
    if (!p_.Service) return {};
    return print::serviceNotices(p_.Printers->localPrinters(false).size(), !print::sumatra().empty());
  }
  void View(api::Heartbeat& hb) const override { hb.Printers = p_.Printers->heartbeatPrinters(); }
  void Sent(bool accepted) override { p_.Printers->heartbeatSent(accepted); }

 private:
  const FeatureParams p_;
  DataHooks data_;  // before loop_: its runs are joined after the loop's tasks
  print::Printing loop_;
};

// ---- the service's print log ----

class PrintLog : public Feature {
 public:
  explicit PrintLog(const FeatureParams& p)
      : p_(p),
        log_({.Log = p.Log,
              .CursorFile = configDir(p) / "printlog.cursor",
              .Wanted =
                  [remote = p.Remote] {
                    std::shared_ptr<const api::Config> cfg = remote ? remote() : nullptr;
                    return cfg && cfg->PrintLog;
                  },
              .Send = p.Client ? print::PrintLog::Sender(
                                     [client = p.Client](const Context& ctx,
                                                         const std::vector<print::PrintLogEntry>& e) {
                                       return api::ReportPrintLog(ctx, *client, e);
                                     })
                               : print::PrintLog::Sender()}) {}
  std::string_view Name() const override { return "print_log"; }
  void Run(const Context& ctx) override {
    if (!p_.Service) return;
    p_.Log.Debug("loop started", {{"loop", Name()}});
    RunLoop(ctx, {.every = 10min}, [&] { log_.Tick(ctx); });
  }

 private:
  const FeatureParams p_;
  print::PrintLog log_;
};

// This computer's queues with the capabilities of the last read filled in
// where a queue's own are not known.
std::vector<print::Info> localWithCaps(print::Printers& printers) {
  std::vector<print::Info> local = printers.localPrinters(false);
  std::lock_guard lock(printers.State().mu);
  for (print::Info& q : local) {
    if (!q.Capabilities.Known()) q.Capabilities = printers.capsFor(q);
  }
  return local;
}

// The Tarnel's installation orders: carried out by the service every minute,
// offered to the person in a window (print::Installs does the work). The
// window reaches the session's object through the agent's holder.
class Installs : public Feature {
 public:
  explicit Installs(const FeatureParams& p) : p_(withPrinters(p)), installs_(make()) {
    if (p_.Shared) p_.Shared->Installs().Attach(installs_);
  }
  ~Installs() override {
    if (p_.Shared) p_.Shared->Installs().Detach(installs_.get());
  }
  std::string_view Name() const override { return "installs"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", "installs"}});
    RunLoop(ctx, {.every = 1min}, [&] { installs_->installTick(ctx); });
  }
  void Apply(const api::Config& cfg) override { installs_->Apply(cfg.Installs); }

 private:
  std::shared_ptr<print::Installs> make() const {
    print::Installs::Options o{.Service = p_.Service, .Log = p_.Log, .Client = p_.Client};
    if (p_.Shared) {
      o.Marks = p_.Shared->Memory().InstallMarks;
      o.Tried = p_.Shared->Memory().InstallsTried;
    }
    o.Changed = p_.Changed;
    o.Elevate = p_.Elevate;
    o.SNMP = [cfg = p_.Cfg] {
      fleet::Settings s;
      if (cfg) {
        if (auto snmp = cfg->Printing().SNMP) {
          s.Community = snmp->Community;
          s.Port = int(snmp->Port);
        }
      }
      return s;
    };
    if (p_.RefreshConfig) o.PullConfig = [pull = p_.RefreshConfig](const Context&) { return pull(true); };
    o.Refresh = p_.KickRefresh;
    o.RereadCaps = [printers = p_.Printers] { printers->maybeReadCaps(true); };
    o.Local = [printers = p_.Printers] { return localWithCaps(*printers); };
    return std::make_shared<print::Installs>(std::move(o));
  }

  const FeatureParams p_;
  std::shared_ptr<print::Installs> installs_;
};

}  // namespace

std::unique_ptr<Feature> PrintingFeature(const FeatureParams& p) {
  return std::make_unique<Printing>(p, print::Printer{});
}

std::unique_ptr<Feature> PrintingFeatureWith(const FeatureParams& p, print::Printer print) {
  return std::make_unique<Printing>(p, std::move(print));
}

std::unique_ptr<Feature> PrintLogFeature(const FeatureParams& p) {
  return std::make_unique<PrintLog>(p);
}

std::unique_ptr<Feature> InstallsFeature(const FeatureParams& p) {
  return std::make_unique<Installs>(p);
}

}  // namespace tarnel::agent
