#include "internal/agent/agent_features.hpp"

#include "internal/agent/features.hpp"
#include "internal/agent/session.hpp"
#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/config/config.hpp"
#include "internal/print/probe.hpp"

namespace tarnel::agent {

namespace {

printer::Settings settingsOf(const config::PrinterSettings& p) {
  return {.Enabled = p.Enabled,
          .Port = p.Port,
          .DefaultChannel = p.DefaultChannel,
          .AlwaysAsk = p.AlwaysAsk,
          .Forward = p.Forward};
}

}  // namespace

// ---- printing ----

print::PrintingView PrintingOps::View() const {
  std::string account = p_->ActiveAccount ? p_->ActiveAccount() : "";
  return print::printingView(*printers_, p_->Remote ? p_->Remote() : nullptr, p_->Store, account, p_->Log);
}

void PrintingOps::Kick() {
  print::KickPrinting(printers_->State());
}

Result<api::OutputFolder> PrintingOps::AddOutputFolder(const Context& ctx, const api::OutputFolderInput& in) {
  return WithSession(p_->Current(), [&](Session& s) {
    Result<api::OutputFolder> created = print::AddOutputFolder(ctx, &s.client, *p_->Cfg, in, p_->Log);
    if (created) s.KickRefresh();
    return created;
  });
}

Error PrintingOps::UpdateOutputFolder(const Context& ctx, const std::string& uuid,
                                      const api::OutputFolderPatch& patch) {
  return WithSession(p_->Current(), [&](Session& s) {
    Error err = print::UpdateOutputFolder(ctx, &s.client, uuid, patch);
    if (!err) s.KickRefresh();
    return err;
  });
}

Error PrintingOps::RemoveOutputFolder(const Context& ctx, const std::string& uuid) {
  return WithSession(p_->Current(), [&](Session& s) {
    Error err = print::RemoveOutputFolder(ctx, &s.client, *p_->Cfg, uuid, p_->Log);
    if (!err) s.KickRefresh();
    return err;
  });
}

// ---- the person's installs ----

void InstallOps::Attach(std::shared_ptr<print::Installs> installs) {
  std::lock_guard lock(mu_);
  installs_ = std::move(installs);
}

void InstallOps::Detach(const print::Installs* installs) {
  std::lock_guard lock(mu_);
  if (installs_.lock().get() == installs) installs_.reset();
}

std::pair<std::shared_ptr<Session>, std::shared_ptr<print::Installs>> InstallOps::current() const {
  std::shared_ptr<Session> s = p_->Current ? p_->Current() : nullptr;
  if (!s) return {};
  std::lock_guard lock(mu_);
  std::shared_ptr<print::Installs> in = installs_.lock();
  if (!in) return {};
  return {std::move(s), std::move(in)};
}

Result<api::OfficePrinters> InstallOps::OfficePrinters(const Context& ctx) {
  auto [s, in] = current();
  if (!in) return Fail(ErrNotConnected);
  return in->OfficePrinters(ctx);
}

Result<api::InstallOrder> InstallOps::InstallStatus(const Context& ctx, const std::string& uuid) {
  auto [s, in] = current();
  if (!in) return Fail(ErrNotConnected);
  return in->InstallStatus(ctx, uuid);
}

std::pair<std::optional<api::InstallReply>, Error> InstallOps::InstallOffice(
    const Context& ctx, int64_t unit, const api::InstallRequest& request) {
  auto [s, in] = current();
  if (!in) return {std::nullopt, ErrNotConnected};
  return in->InstallOffice(ctx, unit, request);
}

Error InstallOps::RunPendingInstall(const Context& ctx, const std::string& uuid) {
  auto [s, in] = current();
  if (!in) return ErrNotConnected;
  return in->RunPendingInstall(ctx, uuid);
}

std::vector<print::PendingInstallView> InstallOps::PendingInstallViews() {
  auto [s, in] = current();
  if (!in) return {};
  return in->pendingInstallViews();
}

// ---- the queues' maintenance ----

namespace {

std::filesystem::path folderOf(const config::File* cfg) {
  return cfg && !cfg->Path().empty() ? cfg->Path().parent_path() : std::filesystem::path();
}

}  // namespace

std::unique_ptr<maint::Outbox> newOutbox(const Logger& log, const config::File* cfg) {
  return std::make_unique<maint::Outbox>(maint::Outbox::Options{.Dir = folderOf(cfg), .Log = log});
}

maint::Maintenance::Options maintenanceOptions(const Logger& log, bool service, const config::File* cfg,
                                               maint::Outbox* findings) {
  return {.Dir = folderOf(cfg), .Log = log, .Service = service, .Findings = findings};
}

MaintenanceOps::MaintenanceOps(const AgentFeaturesParams* p) : p_(p), outbox_(newOutbox(p->Log, p->Cfg)) {
  maint::Maintenance::Options o = maintenanceOptions(p->Log, p->Service, p->Cfg, outbox_.get());
  o.Rules = [p]() -> std::optional<api::MaintenanceConfig> {
    std::shared_ptr<const api::Config> cfg = p->Remote ? p->Remote() : nullptr;
    return cfg ? cfg->Maintenance : std::nullopt;
  };
  o.HasSession = [p] { return !p->Current || p->Current() != nullptr; };
  o.Changed = p->Changed;
  o.Announce = [p](const maint::HeldJobView& v) {
    if (p->Emit) p->Emit("held-job", std::any(v));
  };
  o.StatusDir = fsutil::FromUtf8(p->StatusDir);
  o.Elevate = p->Elevate;
  state_ = std::make_unique<maint::Maintenance>(std::move(o));
  maint::Analysis::Options a =
      AnalysisOptions(p->Log, p->Service, p->Cfg, outbox_.get(), state_.get(), p->Remote, {}, p->Changed);
  // The fix calls hold the running session for as long as they use its client.
  a.RequestFix = [p](const Context& ctx, const api::FixRequest& r) -> Result<api::FixReply> {
    return WithSession(p->Current ? p->Current() : nullptr,
                       [&](Session& s) { return api::RequestFix(ctx, s.client, r.Key, r.Type, r.Queue); });
  };
  a.FixStatus = [p](const Context& ctx, const std::string& uuid) -> Result<api::FixOrderStatus> {
    return WithSession(p->Current ? p->Current() : nullptr,
                       [&](Session& s) { return api::FixStatus(ctx, s.client, uuid); });
  };
  analysis_ = std::make_unique<maint::Analysis>(std::move(a));
}

maint::MaintenanceView MaintenanceOps::View() {
  maint::MaintenanceView v = state_->maintenanceView();
  v.ServiceHere = state_->serviceRunsHere();
  return v;
}

void MaintenanceOps::Attach(std::shared_ptr<print::Operations> ops) {
  std::lock_guard lock(mu_);
  ops_ = std::move(ops);
}

void MaintenanceOps::Detach(const print::Operations* ops) {
  std::lock_guard lock(mu_);
  if (ops_.lock().get() == ops) ops_.reset();
}

std::pair<std::shared_ptr<Session>, std::shared_ptr<print::Operations>> MaintenanceOps::current() const {
  std::shared_ptr<Session> s = p_->Current ? p_->Current() : nullptr;
  if (!s) return {};
  std::lock_guard lock(mu_);
  std::shared_ptr<print::Operations> ops = ops_.lock();
  if (!ops) return {};
  return {std::move(s), std::move(ops)};
}

std::vector<print::PendingOperationView> MaintenanceOps::PendingOperationViews() {
  auto [s, ops] = current();
  if (!ops) return {};
  return ops->pendingOperationViews();
}

Error MaintenanceOps::RunPendingOperation(const Context& ctx, const std::string& uuid) {
  auto [s, ops] = current();
  if (!ops) return ErrNotConnected;
  return ops->RunPendingOperation(ctx, uuid);
}

// ---- data connections ----

DataOps::DataOps(const AgentFeaturesParams* p) : p_(p) {
  localdata::Connections::Options o;
  o.Cfg = p->Cfg;
  o.Secrets = p->Secrets;
  o.Store = p->Store;
  // Valid while that session lives: a session's end waits for the
  // registrations under way (Settle).
  o.Client = [p]() -> const api::Client* {
    std::shared_ptr<Session> s = p->Current ? p->Current() : nullptr;
    return s ? &s->client : nullptr;
  };
  o.Remote = [p] { return p->Remote ? p->Remote() : std::shared_ptr<const api::Config>(); };
  o.AccountID = [p] { return p->ActiveAccount ? p->ActiveAccount() : std::string(); };
  o.Changed = p->Changed;
  o.Refresh = [p] {
    if (std::shared_ptr<Session> s = p->Current ? p->Current() : nullptr) s->KickRefresh();
  };
  o.Log = p->Log;
  conns_ = std::make_unique<localdata::Connections>(std::move(o));
}

// The session is held through each call, so that its client stays valid.
Result<config::DataConnection> DataOps::Save(const Context& ctx, config::DataConnection conn,
                                             std::string password) {
  std::shared_ptr<Session> s = p_->Current ? p_->Current() : nullptr;
  return conns_->Save(ctx, std::move(conn), std::move(password));
}

Error DataOps::Test(const Context& ctx, const std::string& id) {
  std::shared_ptr<Session> s = p_->Current ? p_->Current() : nullptr;
  return conns_->Test(ctx, id);
}

Error DataOps::Remove(const Context& ctx, const std::string& id) {
  std::shared_ptr<Session> s = p_->Current ? p_->Current() : nullptr;
  return conns_->Remove(ctx, id);
}

// ---- the fleet ----

void FleetShare::SetConfig(std::optional<fleet::Config> cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
}

void FleetShare::SetDisconnected(std::function<void()> disconnected) {
  std::lock_guard lock(mu_);
  disconnected_ = std::move(disconnected);
}

fleet::Fleet::Options fleetOptions(const Logger& log, const config::File* cfg, maint::Outbox* findings,
                                   std::function<std::optional<fleet::Config>()> config,
                                   std::function<void()> disconnected) {
  fleet::Fleet::Options o;
  o.Config = std::move(config);
  o.SNMP = [cfg] {
    // Community and port of printing.snmp; the time-out and retries stay at
    // each operation's own default.
    fleet::Settings s;
    if (cfg) {
      if (auto snmp = cfg->Printing().SNMP) {
        s.Community = snmp->Community;
        s.Port = int(snmp->Port);
      }
    }
    return s;
  };
  o.IsDisconnected = [](const Error& e) { return Is(e, api::ErrDisconnected); };
  o.Disconnected = std::move(disconnected);
  o.Log = log;
  o.ReportFinding = [findings](const fleet::Finding& f) {
    if (!findings) return;
    findings->Report({.Key = f.Key,
                      .Type = f.Type,
                      .Serial = f.Serial,
                      .IP = f.IP,
                      .Severity = f.Severity,
                      .Evidence = f.Evidence});
  };
  o.Probe = [](const Context& ctx, const std::string& host) { return print::Driverless(ctx, host); };
  return o;
}

// ---- the virtual printer ----

printer::VirtualPrinter::Hooks printerHooks(const Logger& log, config::File* cfg,
                                            std::function<void()> changed,
                                            std::function<void(const std::string&, const std::any&)> emit) {
  printer::VirtualPrinter::Hooks h;
  h.Log = log;
  h.Changed = std::move(changed);
  h.Emit = std::move(emit);
  if (!cfg) return h;
  h.SpoolDir = fsutil::ToUtf8(cfg->Path().parent_path() / "spool");
  h.Settings = [cfg] { return settingsOf(cfg->Printer()); };
  h.Update = [cfg](const std::function<void(printer::Settings&)>& change) {
    cfg->UpdatePrinter([&](config::PrinterSettings& p) {
      printer::Settings s = settingsOf(p);
      change(s);
      p.Enabled = s.Enabled;
      p.Port = s.Port;
      p.DefaultChannel = s.DefaultChannel;
      p.AlwaysAsk = s.AlwaysAsk;
      p.Forward = s.Forward;
    });
    return cfg->Save();
  };
  h.Token = [cfg]() -> Result<std::string> {
    config::Made<std::string> made = cfg->PrinterToken();
    if (made.Err) return Fail(made.Err);
    return made.Value;
  };
  return h;
}

// ---- the holder ----

AgentFeatures::AgentFeatures(Params p)
    : p_(std::move(p)),
      printing_(std::make_shared<print::Printers>(print::Printers::Params{.Log = p_.Log,
                                                                          .Service = p_.Service,
                                                                          .Cfg = p_.Cfg,
                                                                          .Remote = p_.Remote,
                                                                          .Enumerate = p_.Enumerate,
                                                                          .Changed = p_.Changed,
                                                                          .KickHeartbeat = p_.KickHeartbeat}),
                &p_),
      installs_(&p_),
      maintenance_(&p_),
      data_(&p_) {
  fleet::Fleet::Options fo = fleetOptions(
      p_.Log, p_.Cfg, &maintenance_.Findings(),
      [f = &fleet_] {
        std::lock_guard lock(f->mu_);
        return f->cfg_;
      },
      [f = &fleet_] {
        std::function<void()> hook;
        {
          std::lock_guard lock(f->mu_);
          hook = f->disconnected_;
        }
        if (hook) hook();
      });
  fo.SweepAccepted = [this] {
    if (!p_.SweepReported) return;
    if (std::optional<int64_t> n = fleet_.fleet_->FoundCount()) p_.SweepReported(*n);
  };
  fleet_.fleet_ = std::make_unique<fleet::Fleet>(std::move(fo));
  printer::VirtualPrinter::Hooks h = printerHooks(p_.Log, p_.Cfg, p_.Changed, p_.Emit);
  h.Registrar = p_.Registrar;
  h.OtherPrinters = p_.OtherPrinters;
  printer_ = std::make_unique<printer::VirtualPrinter>(std::move(h));
}

AgentFeatures::~AgentFeatures() {
  // The printer's sends and the fleet's probes end before the queue list goes.
  printer_.reset();
  fleet_.fleet_->Close();
  printing_.Printers().Settle();
}

void AgentFeatures::Settle() {
  // A capability read still under way would report a change after Run.
  printing_.Printers().Settle();
}

}  // namespace tarnel::agent
