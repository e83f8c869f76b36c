// What the window asks of the agent on the person's behalf: the local pause,
// the update on offer, sending one file, the history and the files not yet
// sent. No lock is held across a call to the Tarnel or the store.
#include "internal/agent/agent.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/base/strutil.hpp"
#include "internal/history/activity.hpp"
#include "internal/history/item.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::agent {

void Agent::SetPausedLocally(bool paused) {
  bool by_tarnel = false;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    by_tarnel = state_.SetPausedLocally(paused);
    s = session_;
  }
  if (s) {
    if (paused || by_tarnel) {
      s->Uploader().Pause();
    } else {
      s->Uploader().Resume();
    }
  }
  changed();
}

void Agent::SetUpdate(std::shared_ptr<const UpdateView> update) {
  {
    std::lock_guard lock(mu_);
    update_ = std::move(update);
  }
  changed();
}

Result<api::IntakeResult> Agent::SendFile(const Context& ctx, const std::string& path,
                                          const std::string& channel,
                                          const std::optional<std::map<std::string, json::Value>>& fields,
                                          bool force) {
  Result<api::IntakeResult> sent = WithSession(
      [&](Session& s) { return s.Uploader().SendFile(ctx, path, channel, "manual", fields, force); });
  if (sent) {
    changed();
    return sent;
  }
  // A send the person gave up on is no news, nor one that never started; any
  // other failure stays in the history and is told as a queued one is, since
  // the window may be closed.
  if (Is(sent.error(), ErrCanceled) || Is(sent.error(), ErrNotConnected)) return sent;
  std::optional<config::Account> active = cfg_->Active();
  auto cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (active && store_) {
    history::Event ev;
    ev.AccountID = active->ID;
    ev.Kind = "intake";
    ev.Title = name;
    ev.Target = channel;
    ev.State = "error";
    ev.Error = sent.error().Text();
    history::ActivityLog(*store_, log_, [this] { changed(); }).note(std::move(ev));
  }
  upload::Event failed;
  failed.Item.Path = path;
  failed.Item.Attempts = 1;
  failed.Outcome = "error";
  failed.Error = sent.error().Text();
  emit("upload", failed);
  return sent;
}

std::vector<history::Job> Agent::History(int limit, std::string_view search) const {
  std::optional<config::Account> active = cfg_->Active();
  if (!active) return {};
  Result<std::vector<history::Job>> jobs = store_->Jobs(active->ID, limit > 0 ? limit : 200, search);
  if (!jobs) {
    log_.Debug("history: the jobs could not be read", {{"error", jobs.error()}});
    return {};
  }
  return std::move(*jobs);
}

std::vector<history::Item> Agent::Pending() const {
  std::optional<config::Account> active = cfg_->Active();
  if (!active) return {};
  Result<std::vector<history::Item>> rows = store_->Pending(active->ID);
  if (!rows) {
    log_.Debug("history: the pending rows could not be read", {{"error", rows.error()}});
    return {};
  }
  return std::move(*rows);
}

void Agent::PollFolders() {
  std::shared_ptr<Session> s = CurrentSession();
  if (!s) return;
  // Copied under the session's lock, kicked without it.
  for (const auto& [uuid, w] : s->Watchers()) w->Kick();
  s->Uploader().Kick();
}

}  // namespace tarnel::agent
