#include "internal/agent/agent.hpp"
#include "internal/api/endpoints_broadcast.hpp"
#include "internal/base/json.hpp"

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
  if (s.realtimeOpts.Key.empty()) return;
  auto [ctx, cancel] = WithCancel(s.ctx());
  s.realtimeCancel = cancel;
  // Only a context is cancelled and a task started here: the channel's
  // traffic never runs under the main lock.
  s.tasks().Go(
      [this, &s, ctx = ctx, settings = s.realtimeOpts](const Context&) { runRealtime(ctx, s, settings); });
}

void Agent::runRealtime(const Context& ctx, Session& s, const api::Realtime& settings) {
  realtime::Client c;
  c.Options = realtime::Options{.Key = settings.Key,
                                .Host = settings.Host,
                                .Port = settings.Port,
                                .Scheme = settings.Scheme,
                                .Path = settings.Path,
                                .Channel = settings.Channel,
                                .Client = "tarnel-local",
                                .Version = std::string(api::kProgramVersion)};
  // A refusal here (401 included) is the channel's own failure: the client
  // tries again later, and the computer stays connected.
  c.Auth = [&s, auth_url = settings.AuthURL](const Context& actx, const std::string& socket_id,
                                             const std::string& channel) {
    return api::BroadcastAuth(actx, s.client, auth_url, socket_id, channel);
  };
  c.OnEvent = [this, &s](const std::string& name, const std::string& data) { realtimeEvent(s, name, data); };
  c.OnState = [this, ctx](const std::string& state) {
    {
      std::lock_guard lock(mu_);
      // A stopped client must not overwrite its successor's state; its
      // context is cancelled under this lock, so the check is exact.
      if (ctx.Done()) return;
      realtimeState_ = state;
    }
    changed();
  };
  c.Log = Log;
  c.Dial = DialRealtime;
  c.Run(ctx);
}

void Agent::realtimeEvent(Session& s, const std::string& name, const std::string& data) {
  if (name == "local.print.job" || name == "local.output.file" || name == "local.data.run" ||
      name == "local.data.write") {
    KickPrinting();
  } else if (name == "local.panel.request") {
    KickPanel();
  } else if (name == "local.config.changed") {
    Refresh();
  } else if (name == "local.intake.updated") {
    Result<json::Value> v = json::Parse(data);
    if (!v || !v->is_object()) return;
    api::Job job;
    if (json::Get(*v, "job", job) || job.UUID.empty()) return;
    history::Job row = Mirror ? Mirror(job, s.account.ID) : MirrorJob(job, s.account.ID);
    (void)store_->SaveJob(row);
    emit("intake", job);
    changed();
  }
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
