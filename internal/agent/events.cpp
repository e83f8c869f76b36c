#include "internal/agent/agent.hpp"

namespace tarnel::agent {

bool sameRealtime(const api::Realtime& a, const api::Realtime& b) {
  return a.Channel == b.Channel && a.AuthURL == b.AuthURL && a.Key == b.Key && a.Host == b.Host &&
         a.Port == b.Port && a.Scheme == b.Scheme && a.Path == b.Path;
}

void Agent::restartRealtimeLocked(Session& s) {
  if (s.realtimeCancel) {
    s.realtimeCancel();
    s.realtimeCancel = nullptr;
    realtimeState_ = RealtimeDisconnected;
  }
  s.realtimeOpts = {};
  if (!remote_) return;
  s.realtimeOpts = remote_->Realtime;
  // The push-channel client is not part of this build: polling carries
  // every change until it is.
}

void Agent::disconnected(Session& s) {
  bool current = isCurrent(s);
  if (current) setConnection(StateDisconnected, TextDisconnected);
  // Only the token that was refused goes: a session that has been replaced
  // must not take the token of a pairing made since.
  // Not under the session's context, which may be ending already.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  Result<std::string> stored = Secrets->Get(ctx, s.account.ID);
  if (stored && *stored == s.client.Token) (void)Secrets->Delete(ctx, s.account.ID);
  cancel();
  Log.Warn("the Tarnel refused this computer's token", {{"account", s.account.ID}});
  if (!current) return;
  emit("disconnected");
  Wake();
}

}  // namespace tarnel::agent
