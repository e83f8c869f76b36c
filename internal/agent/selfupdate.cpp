// Self-update and the service status file: the agent's side of them.
#include "internal/agent/agent.hpp"

namespace tarnel::agent {

void Agent::publishServiceStatus(bool contact) {
  if (!Service) return;
  if (contact) {
    std::lock_guard lock(mu_);
    svcStatus_.lastContact = std::chrono::floor<std::chrono::seconds>(Now());
  }
}

void Agent::runSelfUpdate(const Context& ctx) {
  if (!Service || api::kProgramVersion == "0.0.0-dev") return;
  featureLoop(ctx, "self_update", {});
}

std::vector<notice::Notice> Agent::selfUpdateNotices() const {
  return {};
}

}  // namespace tarnel::agent
