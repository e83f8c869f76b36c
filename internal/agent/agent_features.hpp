// The feature objects that outlive a session: the computer's queue list (a
// job a task still holds stays claimed across sessions), the virtual printer
// (its waiting documents last as long as the process), the fleet's readings,
// the person's install requests and the queues' maintenance (pending fixes,
// retry and snooze times, the findings outbox), the data connections, the
// person's switches. The agent owns one holder; each session lends its
// features the holder through FeatureParams, and the window calls the feature
// objects it hands out.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/desk.hpp"
#include "internal/agent/lent.hpp"
#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/edit/edit.hpp"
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
class State;

// What the holder's features are made with.
struct AgentFeaturesParams {
  Logger Log{};
  bool Service = false;
  config::File* Cfg = nullptr;
  config::Secrets* Secrets = nullptr;
  history::Store* Store = nullptr;
  // The Tarnel's held configuration and the local pause.
  State* Held = nullptr;
  // The account's id, for the views.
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
  // The edit manager's hooks (Options' Edit*).
  std::function<bool(const std::string& path)> EditInUse{};
  std::function<Error(const std::string& path)> EditOpen{};
  std::function<bool(const edit::Request&)> EditConfirm{};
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

// What every session's feature objects remember across sessions: the
// person's installs under way and failed, when each install order, repoint
// move and fix order was last taken in hand, the last queue report, and where
// the queue operations stand.
struct SessionMemory {
  const std::shared_ptr<print::PersonInstallMarks> InstallMarks =
      std::make_shared<print::PersonInstallMarks>();
  const std::shared_ptr<print::OrderMarks> InstallsTried = std::make_shared<print::OrderMarks>();
  const std::shared_ptr<print::OrderMarks> RepointAttempts = std::make_shared<print::OrderMarks>();
  const std::shared_ptr<print::OrderMarks> FixesHandled = std::make_shared<print::OrderMarks>();
  const std::shared_ptr<print::SentReport> QueueReport = std::make_shared<print::SentReport>();
  const std::shared_ptr<print::OperationTables> Operations = std::make_shared<print::OperationTables>();
};

class AgentFeatures {
 public:
  using Params = AgentFeaturesParams;
  explicit AgentFeatures(Params p);
  ~AgentFeatures();
  AgentFeatures(const AgentFeatures&) = delete;
  AgentFeatures& operator=(const AgentFeatures&) = delete;

  // The computer's queues, shared with every session's printing feature.
  print::Printers& Printers() { return *printers_; }
  const std::shared_ptr<print::Printers>& SharedPrinters() const { return printers_; }
  printer::VirtualPrinter& Printer() { return *printer_; }
  // The fleet's readings; its loop runs in the session that has a client.
  fleet::Fleet& Fleet() { return *fleet_; }
  // The findings outbox, the queues' maintenance state and the person's
  // printing analysis over both.
  maint::Outbox& Findings() { return *outbox_; }
  maint::Maintenance& Maintenance() { return *maintenance_; }
  maint::Analysis& Analysis() { return *analysis_; }
  // The data connections as the window changes them.
  localdata::Connections& Data() { return *data_; }
  // The editing of the Tarnel's documents; each edit's watch sends through
  // the session it was started in and ends with it.
  edit::Manager& Edits() { return *edits_; }
  // The local pause, start with the session, "Send to" and the update on offer.
  agent::Desk& Desk() { return desk_; }
  // The running session's install orders and queue operations, lent by its features.
  Lent<print::Installs>& Installs() { return installs_; }
  Lent<print::Operations>& Operations() { return operations_; }
  const SessionMemory& Memory() const { return memory_; }

  // The fleet record of the held configuration, and how the session whose
  // loop runs the fleet tells of a refused token (none between sessions).
  void SetFleetConfig(std::optional<fleet::Config> cfg);
  void SetFleetDisconnected(std::function<void()> disconnected);

  // Run ended: nothing the features started in the background still runs.
  void Settle();

 private:
  std::shared_ptr<void> currentSession() const;
  std::shared_ptr<const api::Config> remote() const;
  void noteEdit(const edit::Session& s) const;

  const Params p_;
  const SessionMemory memory_;
  agent::Desk desk_;
  std::shared_ptr<print::Printers> printers_;
  Lent<print::Installs> installs_;
  Lent<print::Operations> operations_;
  std::unique_ptr<maint::Outbox> outbox_;  // before the state, which reports into it
  std::unique_ptr<maint::Maintenance> maintenance_;
  std::unique_ptr<maint::Analysis> analysis_;  // after the state and the outbox it uses
  std::unique_ptr<localdata::Connections> data_;
  std::mutex fleet_mu_;  // the fleet's two fields below
  std::optional<fleet::Config> fleet_cfg_;
  std::function<void()> fleet_disconnected_;
  std::unique_ptr<fleet::Fleet> fleet_;  // after the outbox and the fields its options read
  std::unique_ptr<printer::VirtualPrinter> printer_;
  // Last, so that its watch tasks end before what they use.
  std::unique_ptr<edit::Manager> edits_;
};

}  // namespace tarnel::agent
