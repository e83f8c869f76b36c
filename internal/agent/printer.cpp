// The virtual printer's glue: started and stopped with each session.
#include "internal/agent/agent.hpp"

namespace tarnel::agent {

void Agent::startPrinter(const Context&, Session&) {
  if (!cfg_->Printer().Enabled) return;
  Log.Warn("printer: could not start", {{"error", "the virtual printer is not part of this build"}});
}

void Agent::stopPrinter() {}

void Agent::syncPrinterQueues() {}

}  // namespace tarnel::agent
