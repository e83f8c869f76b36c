// The service process: the agent of the service's folder, run for as long as
// the service manager keeps the service running.
#include <memory>
#include <mutex>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/svc/manager.hpp"
#include "internal/svc/program.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::svc {

namespace {

class serviceAgent : public Runnable {
 public:
  explicit serviceAgent(std::unique_ptr<agent::Agent> a) : a_(std::move(a)) {}
  void Run(const Context& ctx) override { a_->Run(ctx); }
  Error Close() override { return a_->Close(); }

 private:
  std::unique_ptr<agent::Agent> a_;
};

}  // namespace

AgentRun agentRun() {
  return [](const std::filesystem::path& dir, const Logger& log) -> Result<std::unique_ptr<Runnable>> {
    Result<std::unique_ptr<agent::Agent>> made = agent::Agent::New(dir, {.Service = true, .Log = log});
    if (!made) return Fail(made.error());
    return std::unique_ptr<Runnable>(std::make_unique<serviceAgent>(std::move(*made)));
  };
}

program::program(std::filesystem::path dir, Logger log, AgentRun run)
    : dir_(std::move(dir)), log_(std::move(log)), run_(std::move(run)) {}

program::~program() {
  if (Error e = Stop()) log_.Warn("service: the agent did not stop", {{"error", e}});
}

Error program::Start() {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return {};
  CancelContext c = WithCancel(Background());
  cancel_ = c.cancel;
  task_ = std::thread([this, ctx = c.ctx] {
    Result<std::unique_ptr<Runnable>> a = run_(dir_, log_);
    if (!a) {
      // The service goes on as running, with no agent, until it is stopped.
      log_.Error("service: agent could not start", {{"error", a.error()}});
      return;
    }
    (*a)->Run(ctx);
    if (Error err = (*a)->Close())
      log_.Warn("service: the local store could not be closed", {{"error", err}});
  });
  return {};
}

Error program::Stop() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (!task_.joinable()) return {};
    cancel_();
    task = std::move(task_);
  }
  task.join();
  return {};
}

Error RunAsService(const std::filesystem::path& folder, const Logger& log) {
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  Definition d = Define(folder.empty() ? Dir() : folder, *exe);
  program p(folder.empty() ? Dir() : folder, log, agentRun());
  ServiceManager& m = Manager();
  if (m.UnderManager()) syncDescription(m, d.Description, log);
  return m.Run(d, p);
}

void syncDescription(ServiceManager& m, const std::string& description, const Logger& log) {
  Result<std::string> have = m.Description(std::string(kName));
  if (!have || *have == description) return;
  if (Error e = m.SetDescription(std::string(kName), description))
    log.Warn("service: the description could not be updated", {{"error", e}});
}

}  // namespace tarnel::svc
