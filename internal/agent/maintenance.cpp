// Queue maintenance and diagnostics: the session's side of them.
#include "internal/agent/agent.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

void Agent::runRepoints(const Context& ctx) {
  featureLoop(ctx, "repoints", {.every = 5min});
}

void Agent::runFindings(const Context& ctx, Session&) {
  std::shared_ptr<Kick> kick = findings_.Get();
  featureLoop(ctx, "findings", {.every = 30s, .kick = kick.get()});
}

void Agent::runMaintenance(const Context& ctx, Session&) {
  std::shared_ptr<Kick> kick = maint_.Get();
  featureLoop(ctx, "maintenance", {.first = 90s, .every = 10min, .kick = kick.get()});
}

void Agent::runFixOrders(const Context& ctx, Session&) {
  if (!Service) return;
  std::shared_ptr<Kick> kick = fixOrdersKick();
  featureLoop(ctx, "fix_orders", {.every = 1min, .kick = kick.get()});
}

void Agent::runNetQueues(const Context& ctx, Session&) {
  std::shared_ptr<Kick> kick = netQueues_.Get();
  // A kick during the first delay stays pending for the first round.
  featureLoop(ctx, "net_queues",
              {.first = 120s, .every = 15min, .kick = kick.get(), .kick_ends_first_delay = false});
}

void Agent::runOperations(const Context& ctx, Session&) {
  std::shared_ptr<Kick> kick = opsKick();
  featureLoop(ctx, "operations", {.every = 1min, .kick = kick.get()});
}

}  // namespace tarnel::agent
