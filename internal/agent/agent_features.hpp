// The feature objects that outlive a session: the computer's queue list (a
// job a task still holds stays claimed across sessions), the virtual printer
// (its waiting documents last as long as the process), the fleet's readings,
// the person's install requests and the queues' maintenance (pending fixes,
// retry and snooze times, the findings outbox). The agent owns one holder; each session
// lends its features the holder through FeatureParams, and the window reaches
// the features' operations through the holder's accessors.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/fleet/loop.hpp"
#include "internal/localdata/localdata.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/maint/findings.hpp"
#include "internal/maint/maint.hpp"
#include "internal/print/install_helper.hpp"
#include "internal/print/install_orders.hpp"
#include "internal/print/marks.hpp"
#include "internal/print/printers.hpp"
#include "internal/print/printing.hpp"
#include "internal/print/queueops.hpp"
#include "internal/printer/virtual_printer.hpp"

namespace tarnel::config {
class File;
class Secrets;
}  // namespace tarnel::config
namespace tarnel::history {
class Store;
}

namespace tarnel::agent {

class Session;

// What the holder's features are made with.
struct AgentFeaturesParams {
  Logger Log{};
  bool Service = false;
  config::File* Cfg = nullptr;
  config::Secrets* Secrets = nullptr;
  history::Store* Store = nullptr;
  // The Tarnel's held configuration and the account's id, for the views.
  std::function<std::shared_ptr<const api::Config>()> Remote{};
  std::function<std::string()> ActiveAccount{};
  // The running session, or none.
  std::function<std::shared_ptr<Session>()> Current{};
  std::function<std::vector<print::Info>()> Enumerate{};
  std::function<void()> Changed{};
  std::function<void(const std::string& kind, const std::any& payload)> Emit{};
  std::function<void()> KickHeartbeat{};
  // Unset: the virtual printer uses this platform's registrar and printer list.
  std::shared_ptr<printer::Registrar> Registrar{};
  std::function<std::vector<std::string>(const Context&)> OtherPrinters{};
  // A sweep's report was accepted with this many printers found (the
  // service's status file shows it).
  std::function<void(int64_t found)> SweepReported{};
  // The service status file's folder (empty: its default), read to tell
  // whether a service runs on this computer.
  std::string StatusDir{};
  // Runs this program with administrator rights (the window's); unset: none.
  print::ElevateFunc Elevate{};
};

// The printing screen's operations.
class PrintingOps {
 public:
  print::Printers& Printers() const { return *printers_; }
  const std::shared_ptr<print::Printers>& Shared() const { return printers_; }
  print::PrintingView View() const;
  // Asks the printing loop for a pass now.
  void Kick();
  // Each fails with "not connected" without a running session and returns
  // the Tarnel's refusal unchanged; then asks for a configuration pull.
  Result<api::OutputFolder> AddOutputFolder(const Context& ctx, const api::OutputFolderInput& in);
  Error UpdateOutputFolder(const Context& ctx, const std::string& uuid, const api::OutputFolderPatch& patch);
  Error RemoveOutputFolder(const Context& ctx, const std::string& uuid);

 private:
  friend class AgentFeatures;
  PrintingOps(std::shared_ptr<print::Printers> printers, const AgentFeaturesParams* p)
      : printers_(std::move(printers)), p_(p) {}
  std::shared_ptr<print::Printers> printers_;
  const AgentFeaturesParams* p_;
};

// The person's side of the Tarnel's install orders and of the office's
// printers. The work is print::Installs', whose object belongs to the
// running session; without one every operation fails with "not connected".
class InstallOps {
 public:
  Result<api::OfficePrinters> OfficePrinters(const Context& ctx);
  Result<api::InstallOrder> InstallStatus(const Context& ctx, const std::string& uuid);
  // The Tarnel's reply (none on its error) and the install's error.
  std::pair<std::optional<api::InstallReply>, Error> InstallOffice(const Context& ctx, int64_t unit,
                                                                   const api::InstallRequest& request);
  Error RunPendingInstall(const Context& ctx, const std::string& uuid);
  // The orders waiting for the person; empty without a session and in the service.
  std::vector<print::PendingInstallView> PendingInstallViews();

  // The running session's install feature hands its object over while it lives.
  void Attach(std::shared_ptr<print::Installs> installs);
  void Detach(const print::Installs* installs);
  // The person's installs under way and failed, shared by every session's object.
  std::shared_ptr<print::PersonInstallMarks> Marks() const { return marks_; }
  // When each order was last taken in hand, shared likewise.
  std::shared_ptr<print::OrderMarks> Tried() const { return tried_; }

 private:
  friend class AgentFeatures;
  explicit InstallOps(const AgentFeaturesParams* p) : p_(p) {}
  // The session's object with the session that owns it, so that neither ends
  // during a call; none without a session.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<print::Installs>> current() const;
  const AgentFeaturesParams* p_;
  mutable std::mutex mu_;
  std::weak_ptr<print::Installs> installs_;
  const std::shared_ptr<print::PersonInstallMarks> marks_ = std::make_shared<print::PersonInstallMarks>();
  const std::shared_ptr<print::OrderMarks> tried_ = std::make_shared<print::OrderMarks>();
};

// The fleet's state across sessions: one fleet::Fleet, the fleet record of
// the held configuration, and the running session's refusal hook.
class FleetShare {
 public:
  fleet::Fleet& Fleet() { return *fleet_; }
  void SetConfig(std::optional<fleet::Config> cfg);
  // The session whose loop runs the fleet tells of a refused token this way;
  // none between sessions.
  void SetDisconnected(std::function<void()> disconnected);

 private:
  friend class AgentFeatures;
  FleetShare() = default;
  std::mutex mu_;
  std::optional<fleet::Config> cfg_;
  std::function<void()> disconnected_;
  std::unique_ptr<fleet::Fleet> fleet_;  // last: its options read the fields above
};

// The queues' maintenance: the findings outbox and the maintenance state of
// the configuration folder, each file read once, and the running session's
// queue operations, which wait there for the person.
class MaintenanceOps {
 public:
  maint::Outbox& Findings() { return *outbox_; }
  maint::Maintenance& State() { return *state_; }
  // The person's printing analysis over the state and the outbox.
  maint::Analysis& Analysis() { return *analysis_; }
  // The maintenance view, with whether a service runs on this computer.
  maint::MaintenanceView View();
  // The operations waiting for the person; empty without a session.
  std::vector<print::PendingOperationView> PendingOperationViews();
  // "not connected" without a session.
  Error RunPendingOperation(const Context& ctx, const std::string& uuid);
  // What every session's repoint orders, fix orders and queue report
  // remember: the moves tried, the fix orders taken in hand, the last report.
  std::shared_ptr<print::OrderMarks> RepointAttempts() const { return repoints_; }
  std::shared_ptr<print::OrderMarks> FixesHandled() const { return fixes_; }
  std::shared_ptr<print::SentReport> QueueReport() const { return report_; }
  // Where the queue operations stand: answered, waiting for the person.
  std::shared_ptr<print::OperationTables> Operations() const { return operations_; }

  // The running session's operations feature hands its object over while it lives.
  void Attach(std::shared_ptr<print::Operations> ops);
  void Detach(const print::Operations* ops);

 private:
  friend class AgentFeatures;
  explicit MaintenanceOps(const AgentFeaturesParams* p);
  std::pair<std::shared_ptr<Session>, std::shared_ptr<print::Operations>> current() const;
  const AgentFeaturesParams* p_;
  std::unique_ptr<maint::Outbox> outbox_;  // before the state, which reports into it
  std::unique_ptr<maint::Maintenance> state_;
  std::unique_ptr<maint::Analysis> analysis_;  // after the state and the outbox it uses
  mutable std::mutex mu_;
  std::weak_ptr<print::Operations> ops_;
  const std::shared_ptr<print::OrderMarks> repoints_ = std::make_shared<print::OrderMarks>();
  const std::shared_ptr<print::OrderMarks> fixes_ = std::make_shared<print::OrderMarks>();
  const std::shared_ptr<print::SentReport> report_ = std::make_shared<print::SentReport>();
  const std::shared_ptr<print::OperationTables> operations_ = std::make_shared<print::OperationTables>();
};

// The data connections as the window changes them: config.json's list, the
// stored passwords, and their registration with the running session's Tarnel.
class DataOps {
 public:
  localdata::LocalDataView View() const { return conns_->View(); }
  Result<config::DataConnection> Save(const Context& ctx, config::DataConnection conn, std::string password);
  Error Test(const Context& ctx, const std::string& id);
  Error Remove(const Context& ctx, const std::string& id);
  // A session ends: the registrations that may still use its client finish first.
  void Settle() { conns_->Wait(); }

 private:
  friend class AgentFeatures;
  explicit DataOps(const AgentFeaturesParams* p);
  const AgentFeaturesParams* p_;
  std::unique_ptr<localdata::Connections> conns_;
};

// The outbox and the maintenance state of cfg's folder, for a feature made
// without the holder (the feature's tests).
std::unique_ptr<maint::Outbox> newOutbox(const Logger& log, const config::File* cfg);
maint::Maintenance::Options maintenanceOptions(const Logger& log, bool service, const config::File* cfg,
                                               maint::Outbox* findings);

// The fleet's options for a feature made with FeatureParams of its own (the
// feature's tests): SNMP from cfg, findings into that outbox.
fleet::Fleet::Options fleetOptions(const Logger& log, const config::File* cfg, maint::Outbox* findings,
                                   std::function<std::optional<fleet::Config>()> config,
                                   std::function<void()> disconnected);
// The virtual printer's hooks over config.json (cfg may be null: no settings).
printer::VirtualPrinter::Hooks printerHooks(const Logger& log, config::File* cfg,
                                            std::function<void()> changed,
                                            std::function<void(const std::string&, const std::any&)> emit);

class AgentFeatures {
 public:
  using Params = AgentFeaturesParams;
  explicit AgentFeatures(Params p);
  ~AgentFeatures();
  AgentFeatures(const AgentFeatures&) = delete;
  AgentFeatures& operator=(const AgentFeatures&) = delete;

  PrintingOps& Printing() { return printing_; }
  const PrintingOps& Printing() const { return printing_; }
  printer::VirtualPrinter& Printer() { return *printer_; }
  InstallOps& Installs() { return installs_; }
  FleetShare& Fleet() { return fleet_; }
  MaintenanceOps& Maintenance() { return maintenance_; }
  DataOps& Data() { return data_; }

  // Run ended: nothing the features started in the background still runs.
  void Settle();

 private:
  const Params p_;
  PrintingOps printing_;
  InstallOps installs_;
  MaintenanceOps maintenance_;  // before the fleet, whose findings go to its outbox
  FleetShare fleet_;
  DataOps data_;
  std::unique_ptr<printer::VirtualPrinter> printer_;
};

}  // namespace tarnel::agent
