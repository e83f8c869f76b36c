// The session's push channel: one client while the held configuration names
// one, and each event it brings routed to the session or to the feature that
// takes it.
#include "internal/agent/session.hpp"
#include "internal/api/endpoints_broadcast.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/base/json.hpp"
#include "internal/history/store.hpp"

namespace tarnel::agent {

bool sameRealtime(const api::Realtime& a, const api::Realtime& b) {
  return a.Channel == b.Channel && a.AuthURL == b.AuthURL && a.Key == b.Key && a.Host == b.Host &&
         a.Port == b.Port && a.Scheme == b.Scheme && a.Path == b.Path;
}

void Session::restartRealtimeLocked() {
  if (realtimeCancel_) {
    host_.Held->StopRealtime(realtimeCancel_);
    realtimeCancel_ = nullptr;
  }
  realtimeOpts_ = {};
  std::shared_ptr<const api::Config> remote = host_.Held->Remote();
  if (!remote) return;
  realtimeOpts_ = remote->Realtime;
  if (realtimeOpts_.Key.empty()) return;
  auto [rctx, cancel] = WithCancel(ctx());
  realtimeCancel_ = cancel;
  // Only a context is cancelled and a task started here: the channel's
  // traffic never runs under the session's lock.
  tasks_.Go([this, rctx = rctx, settings = realtimeOpts_](const Context&) { runRealtime(rctx, settings); });
}

void Session::runRealtime(const Context& rctx, const api::Realtime& settings) {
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
  c.Auth = [this, auth_url = settings.AuthURL](const Context& actx, const std::string& socket_id,
                                               const std::string& channel) {
    return api::BroadcastAuth(actx, client, auth_url, socket_id, channel);
  };
  c.OnEvent = [this](const std::string& name, const std::string& data) { dispatch({name, data}); };
  c.OnState = [this, rctx](const std::string& state) {
    if (host_.Held->SetRealtime(rctx, state)) changed();
  };
  c.Log = host_.Log;
  c.Dial = host_.Opt->DialRealtime;
  c.Run(rctx);
}

void Session::dispatch(const PushEvent& ev) {
  if (ev.Name == "local.config.changed") {
    KickRefresh();
    return;
  }
  if (ev.Name == "local.intake.updated") {
    Result<json::Value> v = json::Parse(ev.Data);
    if (!v || !v->is_object()) {
      host_.Log.Warn("push: an intake event that is not an object", {{"event", ev.Name}});
      return;
    }
    api::Job job;
    if (Error err = json::Get(*v, "job", job)) {
      host_.Log.Warn("push: an intake event without a job", {{"error", err}});
      return;
    }
    if (job.UUID.empty()) return;
    // Not mirrored, the job still comes with the next session's list.
    if (Error err = host_.Store->SaveJob(mirror(job))) {
      host_.Log.Warn("jobs: a job could not be saved", {{"job", job.UUID}, {"error", err}});
      return;
    }
    if (host_.Emit) host_.Emit("intake", job);
    changed();
    return;
  }
  for (const auto& f : features_) {
    if (f->Take(ev)) return;
  }
}

}  // namespace tarnel::agent
