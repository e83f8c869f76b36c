// The in-process agent: a host (the window, the service or the headless run)
// makes one with New, sets the callbacks it wants and calls Run, which keeps
// the agent connected to the Tarnel for the active account until the host's
// context ends. Each connected run for one account is a Session.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/intake.hpp"
#include "internal/agent/session.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/edit/edit.hpp"
#include "internal/history/store.hpp"
#include "internal/notice/notice.hpp"
#include "internal/realtime/realtime.hpp"

namespace tarnel::agent {

// Connection states.
inline constexpr std::string_view StateNotPaired = "not_paired";
inline constexpr std::string_view StateOffline = "offline";
inline constexpr std::string_view StateOnline = "online";
inline constexpr std::string_view StateDisconnected = "disconnected";

// The texts shown beside "disconnected".
inline constexpr std::string_view TextDisconnected =
    "El Tarnel ha desconectado este equipo: vuelve a conectarlo con un código nuevo";
inline constexpr std::string_view TextNoToken = "Este equipo no tiene token guardado: vuelve a conectarlo";

// Push-channel states.
inline constexpr std::string_view RealtimeDisconnected = "disconnected";
inline constexpr std::string_view RealtimeConnected = "connected";

// The finding types of queues, which maintenance clears when their subject is gone.
const std::set<std::string, std::less<>>& QueueFindingTypes();
// The methods the panel relay lets through.
const std::set<std::string, std::less<>>& PanelMethods();

// Every wait and period of the agent's own that is not the Tarnel's to set.
struct Timings {
  int FirstPullAttempts = 3;
  Duration FirstPullPause = std::chrono::seconds(3);
  Duration DefaultHeartbeat = std::chrono::seconds(60);
  Duration Housekeeping = std::chrono::hours(6);
  // After the secret store failed for another reason than a missing token.
  Duration SecretRetry = std::chrono::seconds(30);
  std::chrono::milliseconds PruneAge = std::chrono::hours(24 * 90);
};

// The feature loops that a session starts, in their order, by name.
inline constexpr std::array<std::string_view, 12> kFeatureLoops = {
    "printing", "fleet",       "panels",     "print_log",  "repoints",   "installs",
    "findings", "maintenance", "fix_orders", "net_queues", "operations", "data_connections",
};

// A feature's state: its own lock and its loop's kick channel.
struct LoopState {
  std::mutex mu;
  std::shared_ptr<Kick> kick;
  // The kick channel, made on first use under the lock.
  std::shared_ptr<Kick> Get();
};

// Equal in every field.
bool sameRealtime(const api::Realtime& a, const api::Realtime& b);

class Agent {
 public:
  // Loads config.json of dir, opens agent.db there and chooses the secret
  // store for the service flag. Without a logger, the process's default one.
  static Result<std::unique_ptr<Agent>> New(const std::filesystem::path& dir, bool service,
                                            std::optional<Logger> log = std::nullopt);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- set by the host before Run ----
  std::filesystem::path Dir;
  bool Service = false;
  Logger Log;
  // Something the window shows has changed. Called from many tasks.
  std::function<void()> OnChange;
  // An event for the host: its kind and payload. Called from many tasks.
  std::function<void(const std::string& kind, const std::any& payload)> OnEvent;
  // Folder of the service status file; empty: that subsystem's default.
  std::string StatusDir;

  // Replaceable operations: unset, the agent uses its own.
  std::shared_ptr<config::Secrets> Secrets;
  WatcherFactory NewWatcher;
  UploaderFactory NewUploader;
  // Turns one of the Tarnel's intake jobs into the account's local record.
  std::function<history::Job(const api::Job& job, const std::string& account_id)> Mirror;
  // Opens the push channel's connection; unset: the client's own.
  realtime::DialFunc DialRealtime;
  Timings Timing;

  // ---- the account loop ----
  // Returns once ctx has ended and the running session has finished.
  void Run(const Context& ctx);
  // Wakes the account loop; a wake already pending absorbs it.
  void Wake();
  // Closes the local store; called once Run has returned.
  Error Close();
  history::Store* Store() const { return store_.get(); }
  config::File& Cfg() const { return *cfg_; }

  // The running session, or none.
  std::shared_ptr<Session> currentSession() const;
  // Asks the running session to pull the configuration now.
  void Refresh();
  // Asks the running session to send a heartbeat now.
  void KickHeartbeat();

  // ---- start with the session and the "Send to" entry (ensure.cpp) ----
  // The window's switches; both record their choice in config.json.
  Error SetAutostart(bool on);
  Error SetSendTo(bool on);
  // The one-time set-up after pairing, in a person's session only.
  void ensureAutostart();
  void ensureSendTo();

  // ---- state ----
  struct ConnectionView {
    std::string State;
    std::string Error;
  };
  ConnectionView Connection() const;
  std::string RealtimeState() const;
  bool PausedLocally() const;
  std::shared_ptr<const api::Config> Remote() const;
  std::string ETag() const;
  // Stores the state and its text; tells the host when either changed.
  void setConnection(std::string_view state, std::string_view error);
  void changed() const;
  void emit(const std::string& kind, const std::any& payload = {}) const;

  // The Tarnel refused the token of s's account (s may be a session that has
  // already been replaced: then only its own token goes).
  void disconnected(Session& s);

  // ---- the session (session.cpp) ----
  std::shared_ptr<Session> startSession(const Context& ctx, const std::string& token,
                                        const config::Account& account);
  Error refreshConfig(const Context& ctx, Session& s, bool forced);
  void apply(const Context& ctx, Session& s, const api::Config& cfg);
  Duration heartbeatEvery() const;
  Error heartbeat(const Context& ctx, Session& s);
  void syncJobs(const Context& ctx, Session& s);
  void housekeeping(Session& s);
  void stopWatchers(Session& s);

  // The agent's notices for the Tarnel and the window.
  std::vector<notice::Notice> notices() const;

  // ---- the window's folder operations (folders.cpp) ----
  // Each fails with "not connected" without a running session and returns
  // the Tarnel's refusal unchanged; then asks for a configuration pull.
  // Creates the folder on the Tarnel, then registers it on this computer.
  Result<api::Folder> AddFolder(const Context& ctx, const api::FolderInput& in);
  // Patches the folder on the Tarnel; the registry takes the deletion
  // permission and keep days of the patch.
  Error UpdateFolder(const Context& ctx, const std::string& uuid, const api::FolderPatch& patch);
  // Deletes the folder on the Tarnel, then drops its registration.
  Error RemoveFolder(const Context& ctx, const std::string& uuid);

  // ---- editing of the Tarnel's documents (editing.cpp) ----
  // Host hooks, read when the edit manager is made; unset: the edit module's
  // own in-use test and opener, and no confirmation (nothing is opened).
  std::function<bool(const std::string& path)> EditInUse;
  std::function<Error(const std::string& path)> EditOpen;
  std::function<bool(const edit::Request&)> EditConfirm;
  // Start and Finish fail with "not connected" without a running session.
  edit::Manager::Started StartEdit(const Context& ctx, const std::string& ref);
  Error FinishEdit(const Context& ctx, const std::string& id);
  std::vector<edit::Session> Edits();
  void DiscardEdit(const std::string& id);
  void RetryEdit(const std::string& id);
  // Made on first use and kept for the life of the agent.
  edit::Manager& editManager();
  void noteEdit(const edit::Session& s);

  // ---- neighbouring subsystems (one file each) ----
  // printing.cpp
  void applyPrintingSettings();
  void runPrinting(const Context& ctx, Session& s);
  void runPrintLog(const Context& ctx, Session& s);
  void runInstalls(const Context& ctx, Session& s);
  void KickPrinting();
  std::optional<std::vector<api::PrinterInfo>> heartbeatPrinters();
  std::vector<notice::Notice> printingNotices() const;
  // printer.cpp (the virtual printer)
  void startPrinter(const Context& ctx, Session& s);
  void stopPrinter();
  void syncPrinterQueues();
  // fleet.cpp
  void runFleet(const Context& ctx, Session& s);
  void runPanels(const Context& ctx, Session& s);
  std::shared_ptr<Kick> fleetKick() { return fleet_.Get(); }
  void KickPanel();
  // maintenance.cpp
  void runRepoints(const Context& ctx);
  void runFindings(const Context& ctx, Session& s);
  void runMaintenance(const Context& ctx, Session& s);
  void runFixOrders(const Context& ctx, Session& s);
  void runNetQueues(const Context& ctx, Session& s);
  void runOperations(const Context& ctx, Session& s);
  std::shared_ptr<Kick> fixOrdersKick() { return fixOrders_.Get(); }
  std::shared_ptr<Kick> opsKick() { return ops_.Get(); }
  // localdata.cpp
  void registerDataConnections(const Context& ctx);
  // selfupdate.cpp
  void publishServiceStatus(bool contact);
  void runSelfUpdate(const Context& ctx);
  std::vector<notice::Notice> selfUpdateNotices() const;

 private:
  Agent() = default;
  void runAccount(const Context& ctx, const config::Account& account, const std::string& token);
  void runSession(Session& s);
  void sessionBody(Session& s, bool& printer_started);
  void restartRealtimeLocked(Session& s);
  // events.cpp: one push-channel client until ctx ends, and one event.
  void runRealtime(const Context& ctx, Session& s, const api::Realtime& settings);
  void realtimeEvent(Session& s, const std::string& name, const std::string& data);
  bool isCurrent(const Session& s) const;
  // The held configuration's watched folder of that uuid, for the running session.
  bool folder(const std::string& uuid, WatchFolder& out) const;
  // Logs a feature loop's start and runs it with the base loop helper.
  void featureLoop(const Context& ctx, std::string_view name, const LoopOptions& opt);

  std::shared_ptr<config::File> cfg_;
  std::unique_ptr<history::Store> store_;

  mutable std::mutex mu_;  // the main lock: the fields below
  std::string connection_;
  std::string realtimeState_;
  std::string lastError_;
  bool pausedLocal_ = false;
  std::shared_ptr<const api::Config> remote_;
  std::string etag_;
  SysTime configAt_{};
  std::vector<notice::Notice> refusals_;
  std::shared_ptr<Session> session_;
  struct ServiceStatusBook {
    SysTime lastContact{};
  } svcStatus_;

  Kick wake_;

  LoopState printing_, fleet_, panel_, findings_, maint_, fixOrders_, netQueues_, ops_;
  // Tasks of Run itself (the self-update loop).
  std::unique_ptr<TaskGroup> runTasks_;
  // Under mu_; declared last, so its watch tasks end before what they use.
  std::shared_ptr<edit::Manager> edits_;
};

}  // namespace tarnel::agent
