// What the window's service card asks of the agent: a code for the service
// to pair with, and the name from which it builds the service's own.
#include "internal/agent/agent.hpp"
#include "internal/api/endpoints_pairing.hpp"

namespace tarnel::agent {

Result<std::string> Agent::ServiceConnectCode(const Context& ctx) {
  return WithSession([&](Session& s) -> Result<std::string> {
    Result<api::ServiceCode> code = api::ServiceConnectCode(ctx, s.client);
    if (!code) return Fail(code.error());
    return code->Code;
  });
}

std::string Agent::DeviceName() const {
  std::lock_guard lock(mu_);
  if (session_) return session_->account.DeviceName;
  std::optional<config::Account> a = cfg_->Active();
  return a ? a->DeviceName : std::string();
}

}  // namespace tarnel::agent
