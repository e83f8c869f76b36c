// The printer fleet and the panel relay: the session's side of them.
#include "internal/agent/agent.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

void Agent::runFleet(const Context& ctx, Session&) {
  std::shared_ptr<Kick> kick = fleetKick();
  featureLoop(ctx, "fleet", {.every = 60s, .kick = kick.get()});
}

void Agent::runPanels(const Context& ctx, Session&) {
  std::shared_ptr<Kick> kick = panel_.Get();
  featureLoop(ctx, "panels", {.first = 2s, .every = 2s, .kick = kick.get()});
}

void Agent::KickPanel() {
  panel_.Get()->Send();
}

}  // namespace tarnel::agent
