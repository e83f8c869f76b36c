// What the window asks of the running session on the person's behalf:
// sending one file and a look at the folders now. No lock is held across a
// call to the Tarnel or the store.
#include "internal/agent/session.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/base/strutil.hpp"
#include "internal/history/activity.hpp"
#include "internal/history/item.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::agent {

Result<api::IntakeResult> Session::SendFile(const Context& ctx, const std::string& path,
                                            const std::string& channel,
                                            const std::optional<std::map<std::string, json::Value>>& fields,
                                            bool force) {
  Result<api::IntakeResult> sent = Uploader().SendFile(ctx, path, channel, "manual", fields, force);
  if (sent) {
    changed();
    return sent;
  }
  // A send the person gave up on is no news, nor one that never started; any
  // other failure stays in the history and is told as a queued one is, since
  // the window may be closed.
  if (Is(sent.error(), ErrCanceled) || Is(sent.error(), ErrNotConnected)) return sent;
  std::optional<config::Account> active = host_.Cfg ? host_.Cfg->Active() : std::nullopt;
  auto cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (active && host_.Store) {
    history::Event ev;
    ev.AccountID = active->ID;
    ev.Kind = "intake";
    ev.Title = name;
    ev.Target = channel;
    ev.State = "error";
    ev.Error = sent.error().Text();
    history::ActivityLog(*host_.Store, host_.Log, host_.Changed).note(std::move(ev));
  }
  upload::Event failed;
  failed.Item.Path = path;
  failed.Item.Attempts = 1;
  failed.Outcome = "error";
  failed.Error = sent.error().Text();
  if (host_.Emit) host_.Emit("upload", failed);
  return sent;
}

void Session::PollFolders() {
  // Copied under the session's lock, kicked without it.
  for (const auto& [uuid, w] : Watchers()) w->Kick();
  Uploader().Kick();
}

}  // namespace tarnel::agent
