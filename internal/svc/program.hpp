// The object the service manager drives: Start runs the agent in a task of
// its own and returns at once; Stop ends it and returns once the agent's run
// has ended and its store is closed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/log.hpp"
#include "internal/svc/manager.hpp"

namespace tarnel::svc {

// The agent as the service runs it: until ctx ends, then its store closed.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(const Context& ctx) = 0;
  virtual Error Close() = 0;
};
// Makes the service's agent of dir.
using AgentRun =
    std::function<Result<std::unique_ptr<Runnable>>(const std::filesystem::path& dir, const Logger& log)>;
AgentRun agentRun();

class program : public Program {
 public:
  program(std::filesystem::path dir, Logger log, AgentRun run);
  ~program() override;
  Error Start() override;
  Error Stop() override;

 private:
  const std::filesystem::path dir_;
  const Logger log_;
  const AgentRun run_;
  std::mutex mu_;
  CancelFunc cancel_;
  std::thread task_;
};

// Brings the installed description up to the built-in one.
void syncDescription(ServiceManager& m, const std::string& description, const Logger& log);

}  // namespace tarnel::svc
