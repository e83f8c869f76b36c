// The in-process agent: a host (the window, the service or the headless run)
// makes one with New and its Options, and calls Run, which keeps the agent
// connected to the Tarnel for the active account until the host's context
// ends. Each connected run for one account is a Session.
#pragma once

#include <any>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/accounts.hpp"
#include "internal/agent/agent_features.hpp"
#include "internal/agent/ensure.hpp"
#include "internal/agent/feature.hpp"
#include "internal/agent/options.hpp"
#include "internal/agent/session.hpp"
#include "internal/agent/snapshot.hpp"
#include "internal/agent/state.hpp"
#include "internal/api/config.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/task.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/edit/edit.hpp"
#include "internal/history/store.hpp"
#include "internal/notice/notice.hpp"

namespace tarnel::agent {

class ServiceStatus;

// The texts shown beside "disconnected".
inline constexpr std::string_view TextDisconnected =
    "El Tarnel ha desconectado este equipo: vuelve a conectarlo con un código nuevo";
inline constexpr std::string_view TextNoToken = "Este equipo no tiene token guardado: vuelve a conectarlo";

class Agent {
 public:
  using Options = agent::Options;
  using ConnectionView = agent::ConnectionView;

  // Loads config.json of dir and opens agent.db there.
  static Result<std::unique_ptr<Agent>> New(const std::filesystem::path& dir, Options opt = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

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
  std::shared_ptr<Session> CurrentSession() const;
  // Runs fn with the running session, held through the call; without one fn
  // is not called and the answer is ErrNotConnected.
  template <typename F>
  auto WithSession(F&& fn) const {
    return agent::WithSession(CurrentSession(), std::forward<F>(fn));
  }
  // Asks the running session to pull the configuration now.
  void Refresh();

  // The accounts, their tokens and the changes of their list.
  agent::Accounts& Accounts() const { return *accounts_; }

  // The connection, the push channel, the local pause and the Tarnel's
  // configuration as the agent holds them.
  const State& Held() const { return state_; }

  // ---- the window's view (snapshot.cpp) ----
  // The whole view, without network traffic; never fails (a failed read
  // leaves its field empty).
  agent::Snapshot Snapshot();

  // ---- the features that outlive a session (agent_features.cpp) ----
  // The feature objects themselves: the queues, the virtual printer, the
  // fleet, the maintenance and the analysis, the data connections, the edits,
  // the person's switches and the update on offer (Desk), and the running
  // session's install orders and queue operations.
  AgentFeatures& Features() const { return *shared_; }

 private:
  Agent(const std::filesystem::path& dir, Options opt, std::shared_ptr<config::File> cfg,
        std::unique_ptr<history::Store> store);
  void runAccount(const Context& ctx, const config::Account& account, const std::string& token);
  bool isCurrent(const Session& s) const;
  // The Tarnel refused the token of s's account (s may be a session that has
  // already been replaced: then only its own token goes). Each session is
  // given it as its host's Disconnected.
  void refused(Session& s);
  void changed() const;
  void emit(const std::string& kind, const std::any& payload = {}) const;
  void kickHeartbeat();
  // The agent's notices for the Tarnel and the window.
  std::vector<notice::Notice> notices() const;
  // The shared queues that would receive a held-job code in the clear.
  std::vector<notice::Notice> pinNotices() const;

  const Options opt_;
  const Logger log_;
  std::shared_ptr<config::File> cfg_;
  std::unique_ptr<history::Store> store_;
  std::unique_ptr<agent::Accounts> accounts_;
  State state_;
  Kick wake_;
  // Lives as long as the agent; declared before the session, whose features
  // use it.
  std::unique_ptr<AgentFeatures> shared_;

  mutable std::mutex mu_;  // the fields below
  std::shared_ptr<Session> session_;
  // The agent's own features, for the life of Run.
  std::vector<std::unique_ptr<Feature>> own_;
  // Tasks of Run itself (the agent's own features).
  std::unique_ptr<TaskGroup> runTasks_;
  // The service's status file; made before any task that publishes.
  std::unique_ptr<ServiceStatus> status_;
};

}  // namespace tarnel::agent
