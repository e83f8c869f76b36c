// One connected run of the agent for one account.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/intake.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/base/context.hpp"
#include "internal/base/task.hpp"
#include "internal/config/config.hpp"

namespace tarnel::agent {

// midnight at the start of t's local date.
SysTime startOfDay(SysTime t);

class Session {
 public:
  Session(const Context& parent, config::Account account, api::Client client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const config::Account account;  // with the configuration ETag stored for it
  const api::Client client;
  // The session's context: ends when the account loop cancels the session or
  // the session ends by itself. Every task of the session runs under it.
  const Context& ctx() const { return tasks_.ctx(); }
  TaskGroup& tasks() { return tasks_; }

  // Kicks of the session's own loop.
  void KickRefresh();
  void KickBeat();

  // Closed (set) once the session has ended and every task it started has
  // been joined.
  bool Done() const { return done_.ctx.Done(); }
  const Context& DoneSignal() const { return done_.ctx; }
  void WaitDone() const { done_.ctx.Wait(); }

  std::unique_ptr<UploadEngine> uploader;

  // Guarded by the agent's main lock.
  std::map<std::string, std::shared_ptr<FolderWatcher>> watchers;
  std::map<std::string, CancelFunc> cancels;
  bool realtimeOn = false;
  api::Realtime realtimeOpts{};
  CancelFunc realtimeCancel{};

  // One pull, vetting, holding and application at a time.
  std::mutex refreshMu;

 private:
  friend class Agent;
  // Waits for the first of a kick and `until`; false when the context ended.
  bool waitLoop(SteadyTime until);
  void closeDone() { done_.cancel(); }

  TaskGroup tasks_;
  CancelContext done_;
  Kick loopKick_;
  std::atomic<bool> refreshPending_{false};
  std::atomic<bool> beatPending_{false};
  std::thread thread_;  // runs the session's own loop
};

}  // namespace tarnel::agent
