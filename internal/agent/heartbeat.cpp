/*
 * Gathers the history counts, the state of the computer, the folder watchers, the printers and the
 * notices into one heartbeat, sends it and acts on the reply. Success marks the connection online
 * and may kick a configuration pull; a failure goes back to the caller.
 */
#include "internal/agent/agent.hpp"
#include "internal/history/item.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace tarnel::agent {

Error Agent::heartbeat(const Context& ctx, Session& s) {
  api::Heartbeat hb;
  hb.AgentVersion = api::kProgramVersion;

  // A failed query counts as no rows, so the heartbeat still goes out.
  history::CountMap rows = store_->Counts(s.account.ID).value_or(history::CountMap{});
  // Errors count in both figures: two queued and one failed give Queue 3 and Errors 1.
  for (std::string_view state : {history::StateSeen, history::StateSettling, history::StateQueued,
                                 history::StateSending, history::StateError}) {
    if (auto it = rows.find(std::string(state)); it != rows.end()) hb.Queue += it->second;
  }
  if (auto it = rows.find(std::string(history::StateError)); it != rows.end()) hb.Errors = it->second;
  history::CountMap jobs = store_->JobStats(s.account.ID, startOfDay(Now())).value_or(history::CountMap{});
  for (const char* status : {"done", "received", "processing"}) {
    if (auto it = jobs.find(status); it != jobs.end()) hb.SentToday += it->second;
  }

  hb.OSVersion = sysinfo::OSVersion();
  hb.MachineID = sysinfo::MachineID();
  hb.Paused = PausedLocally();

  std::vector<std::pair<std::string, std::shared_ptr<FolderWatcher>>> watchers;
  {
    // The shared pointers are copied under the lock, so State() runs without holding mu_.
    std::lock_guard lock(mu_);
    watchers.assign(s.watchers.begin(), s.watchers.end());
  }
  for (const auto& [uuid, w] : watchers) {
    WatcherState st = w->State();
    if (st.State == "active" && PausedLocally()) st.State = "paused";
    hb.Folders.push_back({.UUID = uuid, .State = st.State, .Error = st.Error});
  }

  hb.Printers = heartbeatPrinters();
  if (auto texts = notice::Texts(notices())) hb.Notices = std::move(*texts);

  Result<api::HeartbeatReply> reply = api::SendHeartbeat(ctx, s.client, hb);
  if (!reply) {
    // A refused token or an ended context is no sign of being offline, so the connection state
    // stays as it was.
    if (!Is(reply.error(), api::ErrDisconnected) && !ctx.Done())
      setConnection(StateOffline, reply.error().Text());
    return reply.error();
  }
  setConnection(StateOnline, "");
  publishServiceStatus(true);

  bool pull = false;
  {
    std::lock_guard lock(mu_);
    pull = !remote_ || remote_->ConfigVersion != reply->ConfigVersion;
  }
  if (pull) s.KickRefresh();
  return {};
}

}  // namespace tarnel::agent
