/*
 * Builds the long-lived features and ties them to one agent's configuration, store and running
 * session. The free functions fill in the options that need no holder, and the AgentFeatures
 * constructor adds those that reach the session or another feature. The session is asked for at
 * each use through Current instead of being stored, so features work across sessions and with
 * none. fleet_mu_ guards the fleet record and the refusal hook, which are set from outside and
 * read by the fleet's callbacks. Several features hold raw pointers to earlier ones, so the order
 * of making and ending them matters.
 */
#include "internal/agent/agent_features.hpp"

#include "internal/agent/features.hpp"
#include "internal/agent/session.hpp"
#include "internal/agent/state.hpp"
#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/config/config.hpp"
#include "internal/history/activity.hpp"
#include "internal/print/probe.hpp"

namespace tarnel::agent {

namespace {

// Update in printerHooks copies the same five fields back. A field added here but not there would
// be lost when a change is saved.
printer::Settings settingsOf(const config::PrinterSettings& p) {
  return {.Enabled = p.Enabled,
          .Port = p.Port,
          .DefaultChannel = p.DefaultChannel,
          .AlwaysAsk = p.AlwaysAsk,
          .Forward = p.Forward};
}

}  // namespace

// ---- the queues' maintenance ----

namespace {

// The folder holding the configuration file, or an empty path when there is no configuration or it
// has no path.
std::filesystem::path folderOf(const config::File* cfg) {
  return cfg && !cfg->Path().empty() ? cfg->Path().parent_path() : std::filesystem::path();
}

}  // namespace

std::unique_ptr<maint::Outbox> newOutbox(const Logger& log, const config::File* cfg) {
  return std::make_unique<maint::Outbox>(maint::Outbox::Options{.Dir = folderOf(cfg), .Log = log});
}

// Sets only what needs no holder; the constructor adds the rules, the session check and the
// announcements. findings is passed as a raw pointer, so the outbox must outlive the maintenance
// made from this.
maint::Maintenance::Options maintenanceOptions(const Logger& log, bool service, const config::File* cfg,
                                               maint::Outbox* findings) {
  return {.Dir = folderOf(cfg), .Log = log, .Service = service, .Findings = findings};
}

// ---- the fleet ----

fleet::Fleet::Options fleetOptions(const Logger& log, const config::File* cfg, maint::Outbox* findings,
                                   std::function<std::optional<fleet::Config>()> config,
                                   std::function<void()> disconnected) {
  // The callbacks capture cfg and findings as raw pointers, so both must outlive the fleet made
  // with these options.
  fleet::Fleet::Options o;
  o.Config = std::move(config);
  o.SNMP = [cfg] {
    // Community and port of printing.snmp; the time-out and retries stay at
    // each operation's own default.
    fleet::Settings s;
    // Looked up at each call, not once when the fleet is made. Without a configuration or an SNMP
    // section the defaults of fleet::Settings stand.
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
    // With no outbox the finding is dropped.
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
  // Every hook below dereferences cfg, so without one only the log, Changed and Emit are set.
  if (!cfg) return h;
  h.SpoolDir = fsutil::ToUtf8(cfg->Path().parent_path() / "spool");
  h.Settings = [cfg] { return settingsOf(cfg->Printer()); };
  // The change works on a copy in the printer's own type, which is then written back field by
  // field: one that sets only Port leaves the other four as they were read. The answer is that of
  // the save, made after the change in memory.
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
    // An error takes precedence over whatever value came with it.
    if (made.Err) return Fail(made.Err);
    return made.Value;
  };
  return h;
}

// ---- the holder ----

AgentFeatures::AgentFeatures(Params params)
    : p_(std::move(params)),
      desk_(DeskParams{
          .Log = p_.Log, .Cfg = p_.Cfg, .Held = p_.Held, .Current = p_.Current, .Changed = p_.Changed}),
      printers_(
          std::make_shared<print::Printers>(print::Printers::Params{.Log = p_.Log,
                                                                    .Service = p_.Service,
                                                                    .Cfg = p_.Cfg,
                                                                    .Remote = [this] { return remote(); },
                                                                    .Enumerate = p_.Enumerate,
                                                                    .Changed = p_.Changed,
                                                                    .KickHeartbeat = p_.KickHeartbeat})),
      installs_([this] { return currentSession(); }),
      operations_([this] { return currentSession(); }),
      outbox_(newOutbox(p_.Log, p_.Cfg)) {
  // Points at the member, not at the parameter, which has already been moved from. The callbacks
  // keep this pointer, which holds because the class can be neither copied nor moved.
  const Params* const p = &p_;
  const std::function<std::shared_ptr<const api::Config>()> held = [this] { return remote(); };
  maint::Maintenance::Options o = maintenanceOptions(p->Log, p->Service, p->Cfg, outbox_.get());
  // No configuration held and a configuration without maintenance rules give the same empty
  // answer.
  o.Rules = [this]() -> std::optional<api::MaintenanceConfig> {
    std::shared_ptr<const api::Config> cfg = remote();
    return cfg ? cfg->Maintenance : std::nullopt;
  };
  // With no Current callback the answer is true, so a holder made without one counts as having a
  // session; with one, it is true only while a session exists.
  o.HasSession = [p] { return !p->Current || p->Current() != nullptr; };
  o.Changed = p->Changed;
  o.Announce = [p](const maint::HeldJobView& v) {
    if (p->Emit) p->Emit("held-job", std::any(v));
  };
  o.StatusDir = fsutil::FromUtf8(p->StatusDir);
  o.Elevate = p->Elevate;
  // Made before the analysis, whose options take its raw pointer.
  maintenance_ = std::make_unique<maint::Maintenance>(std::move(o));
  maint::Analysis::Options a =
      AnalysisOptions(p->Log, p->Service, p->Cfg, outbox_.get(), maintenance_.get(), held, {}, p->Changed);
  // The fix calls hold the running session for as long as they use its client.
  a.RequestFix = [p](const Context& ctx, const api::FixRequest& r) -> Result<api::FixReply> {
    // With no session the request is not sent and the caller gets ErrNotConnected.
    return WithSession(p->Current ? p->Current() : nullptr,
                       [&](Session& s) { return api::RequestFix(ctx, s.client, r.Key, r.Type, r.Queue); });
  };
  a.FixStatus = [p](const Context& ctx, const std::string& uuid) -> Result<api::FixOrderStatus> {
    return WithSession(p->Current ? p->Current() : nullptr,
                       [&](Session& s) { return api::FixStatus(ctx, s.client, uuid); });
  };
  analysis_ = std::make_unique<maint::Analysis>(std::move(a));

  localdata::Connections::Options d;
  d.Cfg = p->Cfg;
  d.Secrets = p->Secrets;
  d.Store = p->Store;
  // Valid while that session lives: a session's end waits for the
  // registrations under way (Settle), and each of the window's calls holds it.
  d.Client = [p]() -> const api::Client* {
    std::shared_ptr<Session> s = p->Current ? p->Current() : nullptr;
    return s ? &s->client : nullptr;
  };
  // Client hands out a bare pointer and its own reference ends on return; what Hold returns shares
  // ownership and keeps the session alive.
  d.Hold = [this] { return currentSession(); };
  d.Remote = held;
  d.AccountID = [p] { return p->ActiveAccount ? p->ActiveAccount() : std::string(); };
  d.Changed = p->Changed;
  d.Refresh = [p] {
    if (std::shared_ptr<Session> s = p->Current ? p->Current() : nullptr) s->KickRefresh();
  };
  d.Log = p->Log;
  data_ = std::make_unique<localdata::Connections>(std::move(d));

  fleet::Fleet::Options fo = fleetOptions(
      p_.Log, p_.Cfg, outbox_.get(),
      [this] {
        // Returns a copy made under the lock, so a session can replace the record while the fleet
        // works with the old one.
        std::lock_guard lock(fleet_mu_);
        return fleet_cfg_;
      },
      [this] {
        // Copied under the lock but called after it, so the hook may itself call
        // SetFleetDisconnected without deadlock. A hook replaced in between can therefore still
        // run once.
        std::function<void()> hook;
        {
          std::lock_guard lock(fleet_mu_);
          hook = fleet_disconnected_;
        }
        if (hook) hook();
      });
  fo.SweepAccepted = [this] {
    if (!p_.SweepReported) return;
    // A count of zero is reported as 0, while a missing count reports nothing. fleet_ is read when
    // the callback runs, as it is not yet set at this point.
    if (std::optional<int64_t> n = fleet_->FoundCount()) p_.SweepReported(*n);
  };
  fleet_ = std::make_unique<fleet::Fleet>(std::move(fo));
  printer::VirtualPrinter::Hooks h = printerHooks(p_.Log, p_.Cfg, p_.Changed, p_.Emit);
  h.Registrar = p_.Registrar;
  h.OtherPrinters = p_.OtherPrinters;
  printer_ = std::make_unique<printer::VirtualPrinter>(std::move(h));

  edits_ = std::make_unique<edit::Manager>();
  // The same folder as the virtual printer's SpoolDir, so the two share it.
  edits_->Dir = folderOf(p_.Cfg) / "spool";
  edits_->Log = p_.Log;
  edits_->InUse = p_.EditInUse;
  edits_->Open = p_.EditOpen;
  edits_->Confirm = p_.EditConfirm;
  std::optional<config::Account> active = p_.Cfg ? p_.Cfg->Active() : std::nullopt;
  // Taken from the account active at this moment; with no account, or one with an empty address,
  // the built-in Tarnel is used.
  edits_->Tarnel =
      active && !active->Tarnel.empty() ? active->Tarnel : config::TarnelURL(config::BuiltInTarnel());
  edits_->OnChange = [this](const edit::Session& s) {
    // Recorded before the event goes out, so a listener that reads the activity on hearing it
    // finds the entry.
    noteEdit(s);
    if (p_.Emit) p_.Emit("edit", std::any(s));
  };
}

// Each change of an edit is one entry of the active account's activity.
void AgentFeatures::noteEdit(const edit::Session& s) const {
  std::optional<config::Account> active = p_.Cfg ? p_.Cfg->Active() : std::nullopt;
  // Without an active account or a store there is nowhere to record the change, and it is skipped.
  if (!active || !p_.Store) return;
  // The names cross over: the event's Ref is the edit's own ID, and the edit's Ref becomes the
  // Target. At is the edit's start, so an edit begun at 10:00 and changed at 10:20 gives two
  // entries dated 10:00. An empty title falls back to the file name.
  history::Event ev{.AccountID = active->ID,
                    .Kind = std::string(history::KindEdit),
                    .Ref = s.ID,
                    .Title = s.Title.empty() ? s.FileName : s.Title,
                    .Target = s.Ref,
                    .State = s.State,
                    .Error = s.Error,
                    .Detail = {{"file_name", s.FileName}, {"version", s.Version}},
                    .At = s.StartedAt};
  history::ActivityLog(*p_.Store, p_.Log, p_.Changed).note(std::move(ev));
}

AgentFeatures::~AgentFeatures() {
  // Edits go first because their changes reach the store and the event hook through this object.
  // The members left are then destroyed in reverse order, so the fleet, the analysis and the
  // maintenance go before the outbox they point to.
  edits_.reset();
  // The printer's sends and the fleet's probes end before the queue list goes.
  printer_.reset();
  fleet_->Close();
  printers_->Settle();
}

std::shared_ptr<void> AgentFeatures::currentSession() const {
  // The type is erased but the ownership is not: the result still keeps the session alive, and it
  // is null when there is none.
  return p_.Current ? p_.Current() : nullptr;
}

std::shared_ptr<const api::Config> AgentFeatures::remote() const {
  // A caller that keeps the returned pointer reads one configuration throughout, even if a newer
  // one is held meanwhile.
  return p_.Held ? p_.Held->Remote() : nullptr;
}

void AgentFeatures::SetFleetConfig(std::optional<fleet::Config> cfg) {
  std::lock_guard lock(fleet_mu_);
  // An empty value clears the record, and the fleet sees the new one the next time it asks.
  fleet_cfg_ = std::move(cfg);
}

void AgentFeatures::SetFleetDisconnected(std::function<void()> disconnected) {
  std::lock_guard lock(fleet_mu_);
  // An empty function clears the hook, after which a refusal reported by the fleet goes nowhere.
  fleet_disconnected_ = std::move(disconnected);
}

// Agent::Run calls this once its own tasks have ended; the destructor settles the queue list
// again, after the printer and the fleet, which may have used it since.
void AgentFeatures::Settle() {
  // A capability read still under way would report a change after Run.
  printers_->Settle();
}

}  // namespace tarnel::agent
