// Printing of the Tarnel's jobs and output files, the print log and the
// installation orders: the session's side of them.
#include "internal/agent/agent.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

void Agent::applyPrintingSettings() {}

void Agent::runPrinting(const Context& ctx, Session&) {
  std::shared_ptr<Kick> kick = printing_.Get();
  featureLoop(ctx, "printing", {.every = heartbeatEvery(), .kick = kick.get()});
}

void Agent::runPrintLog(const Context& ctx, Session&) {
  if (!Service) return;
  featureLoop(ctx, "print_log", {.every = 10min});
}

void Agent::runInstalls(const Context& ctx, Session&) {
  featureLoop(ctx, "installs", {.every = 1min});
}

void Agent::KickPrinting() {
  std::shared_ptr<Kick> kick;
  {
    std::lock_guard lock(printing_.mu);
    kick = printing_.kick;
  }
  if (kick) kick->Send();
}

std::optional<std::vector<api::PrinterInfo>> Agent::heartbeatPrinters() {
  // Which local queues are shared is not decided without the print backend.
  return std::nullopt;
}

std::vector<notice::Notice> Agent::printingNotices() const {
  return {};
}

}  // namespace tarnel::agent
