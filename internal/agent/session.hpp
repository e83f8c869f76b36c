// One connected run of the agent for one account: the first pull, the
// heartbeat, the file intake, the push channel and the session's features.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/agent/agent_features.hpp"
#include "internal/agent/feature.hpp"
#include "internal/agent/intake.hpp"
#include "internal/agent/options.hpp"
#include "internal/agent/state.hpp"
#include "internal/api/api.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/task.hpp"
#include "internal/config/config.hpp"

namespace tarnel::agent {

// midnight at the start of t's local date.
SysTime startOfDay(SysTime t);
// Equal in every field.
bool sameRealtime(const api::Realtime& a, const api::Realtime& b);

class Session;

// What the agent that runs a session lends it.
struct SessionHost {
  Logger Log{};
  const Options* Opt = nullptr;
  config::File* Cfg = nullptr;
  std::shared_ptr<config::Secrets> Secrets{};
  history::Store* Store = nullptr;
  State* Held = nullptr;
  std::function<void()> Changed{};
  std::function<void(const std::string& kind, const std::any& payload)> Emit{};
  // The Tarnel refused the session's token.
  std::function<void(Session&)> Disconnected{};
  // The notices of the agent's own features.
  std::function<std::vector<notice::Notice>()> Notices{};
  AgentFeatures* Shared = nullptr;
  ServiceStatus* Status = nullptr;
};

class Session {
 public:
  // Without a host (Opt unset) the session has no engine nor features and
  // must not be started.
  Session(const Context& parent, config::Account account, api::Client client, SessionHost host = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const config::Account account;  // with the configuration ETag stored for it
  const api::Client client;
  // The session's context: ends when the account loop cancels the session or
  // the session ends by itself. Every task of the session runs under it.
  const Context& ctx() const { return tasks_.ctx(); }

  // Starts the session's own loop.
  void Start();
  // Joins the session's own loop; the session has been cancelled first.
  void Join();

  // Kicks of the session's own loop.
  void KickRefresh();
  void KickBeat();

  // Closed (set) once the session has ended and every task it started has
  // been joined.
  bool Done() const { return done_.ctx.Done(); }
  const Context& DoneSignal() const { return done_.ctx; }
  void WaitDone() const { done_.ctx.Wait(); }

  // The notices of the session's features.
  std::vector<notice::Notice> Notices() const;

  // The running watchers by folder uuid, copied under the session's lock.
  std::map<std::string, std::shared_ptr<FolderWatcher>> Watchers() const;
  // The watcher of that folder's state; false when none runs for it.
  bool WatcherStateOf(const std::string& folder_uuid, WatcherState& out) const;
  // The upload engine (made with the session, so always there once started).
  UploadEngine& Uploader() const { return *uploader_; }

  // ---- the window's operations (folders.cpp, window.cpp) ----
  // Each returns the Tarnel's refusal unchanged, then asks for a
  // configuration pull.
  // Creates the folder on the Tarnel, then registers it on this computer.
  Result<api::Folder> AddFolder(const Context& ctx, const api::FolderInput& in);
  // Patches the folder on the Tarnel; the registry takes the deletion
  // permission and keep days of the patch.
  Error UpdateFolder(const Context& ctx, const std::string& uuid, const api::FolderPatch& patch);
  // Deletes the folder on the Tarnel, then drops its registration.
  Error RemoveFolder(const Context& ctx, const std::string& uuid);
  // Kicks every watcher, then the upload engine.
  void PollFolders();
  // Sends one chosen file through the upload engine (source "manual"); a
  // failure other than a cancel stays in the history and is told as an
  // "upload" event, since the window may be closed.
  Result<api::IntakeResult> SendFile(const Context& ctx, const std::string& path, const std::string& channel,
                                     const std::optional<std::map<std::string, json::Value>>& fields,
                                     bool force);

 private:
  // The upload engine and the features.
  void make();
  void run();
  // False when the session must end.
  bool body();
  // Waits for the first of a kick and `until`; false when the context ended.
  bool waitLoop(SteadyTime until);
  bool refusedOrFine(const Error& err);
  Error refreshConfig(bool forced);
  void apply(const api::Config& cfg);
  Error heartbeat();
  void publishStatus();
  void syncJobs();
  void housekeeping();
  void stopWatchers();
  bool folder(const std::string& uuid, WatchFolder& out) const;
  history::Job mirror(const api::Job& job) const;
  // events.cpp: the push channel and its events.
  void restartRealtimeLocked();
  void runRealtime(const Context& ctx, const api::Realtime& settings);
  void dispatch(const PushEvent& ev);
  void changed() const;
  // The Tarnel refused the token: told to the agent once per session.
  void refused();

  const SessionHost host_;
  std::unique_ptr<UploadEngine> uploader_;
  std::vector<std::unique_ptr<Feature>> features_;

  mutable std::mutex mu_;  // the fields below
  std::map<std::string, std::shared_ptr<FolderWatcher>> watchers_;
  std::map<std::string, CancelFunc> cancels_;
  bool realtimeOn_ = false;
  api::Realtime realtimeOpts_{};
  CancelFunc realtimeCancel_{};

  TaskGroup tasks_;
  CancelContext done_;
  Kick loopKick_;
  std::atomic<bool> refreshPending_{false};
  std::atomic<bool> beatPending_{false};
  std::atomic<bool> refused_{false};
  std::thread thread_;  // runs the session's own loop
};

// Runs fn with s, which stays alive through the call (so does its client);
// without a session fn is not called and the answer is ErrNotConnected.
template <typename F>
auto WithSession(std::shared_ptr<Session> s, F&& fn) -> std::invoke_result_t<F, Session&> {
  using R = std::invoke_result_t<F, Session&>;
  if (!s) return detail::notConnectedAs<R>();
  return std::forward<F>(fn)(*s);
}

}  // namespace tarnel::agent
