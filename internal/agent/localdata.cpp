// Data connections: the session's side of them.
#include "internal/agent/agent.hpp"

namespace tarnel::agent {

void Agent::registerDataConnections(const Context& ctx) {
  if (ctx.Done()) return;
  Log.Debug("loop started", {{"loop", "data_connections"}});
}

}  // namespace tarnel::agent
