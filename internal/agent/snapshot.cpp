/*
 * Gathers the agent's whole visible state into one value and writes it as JSON. Agent::Snapshot
 * works in three stages: the held state under the agent's lock, the feature views without it, then
 * accounts, counts and folders under it again, so the parts are not all of one instant. Optional
 * members keep "not known" apart from "empty": unset lists and counts become null, empty ones []
 * or {}. Folder rows join the configuration with watcher states, queue rows and mirrored jobs.
 */
#include "internal/agent/snapshot.hpp"

#include <atomic>

#include "internal/agent/agent.hpp"
#include "internal/autostart/autostart.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/item.hpp"

namespace tarnel::agent {

namespace {

// Today's jobs of a folder are found among this many of the account's newest.
constexpr int kTodayJobs = 5000;

// The choice is made at compile time: a type's own ToJson if it has one, otherwise the api::ToJson
// overload for it. An empty vector gives [], never null.
template <typename T>
json::Ordered listOf(const std::vector<T>& items) {
  json::Ordered out = json::Ordered::array();
  for (const T& v : items) {
    if constexpr (requires { v.ToJson(); }) {
      out.push_back(v.ToJson());
    } else {
      out.push_back(api::ToJson(v));
    }
  }
  return out;
}

// A value whose type has no ToJson comes out as {}, which says only that it is there; a type needs
// ToJson for its fields to appear.
template <typename T>
json::Ordered orNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (requires { v->ToJson(); }) {
    return v->ToJson();
  } else {
    return json::Ordered::object();
  }
}

json::Ordered countsOf(const std::optional<std::map<std::string, int64_t>>& m) {
  if (!m) return nullptr;
  json::Ordered out = json::Ordered::object();
  for (const auto& [k, n] : *m) out[k] = n;
  return out;
}

// Copies chosen fields only, so the rest of the account, such as its configuration ETag, stays out
// of the snapshot.
AccountView accountView(const config::Account& a) {
  return {.ID = a.ID,
          .Tarnel = a.Tarnel,
          .Tenant = a.Tenant,
          .TenantName = a.TenantName,
          .UserName = a.UserName,
          .UserEmail = a.UserEmail,
          .DeviceName = a.DeviceName,
          .Active = a.Active};
}

// One count for the process, so that a page outliving one agent still sees
// the next one's snapshots as newer.
std::atomic<uint64_t> snapshotsTaken{0};

}  // namespace

json::Ordered AccountView::ToJson() const {
  return {{"id", ID},
          {"tarnel", Tarnel},
          {"tenant", Tenant},
          {"tenant_name", TenantName},
          {"user_name", UserName},
          {"user_email", UserEmail},
          {"device_name", DeviceName},
          {"active", Active}};
}

// Starts from the folder's own JSON and adds to it, so a key added here that the folder already
// uses would overwrite the folder's value.
json::Ordered FolderView::ToJson() const {
  json::Ordered out = api::ToJson(Folder);
  out["channel_name"] = ChannelName;
  out["state"] = State;
  out["state_error"] = StateError;
  out["pending"] = Pending;
  out["sent_today"] = SentToday;
  return out;
}

json::Ordered UpdateView::ToJson() const {
  return {{"version", Version},      {"url", URL},        {"ready", Ready}, {"path", Path}, {"error", Error},
          {"by_service", ByService}, {"restart", Restart}};
}

json::Ordered Snapshot::ToJson() const {
  json::Ordered out = json::Ordered::object();
  out["seq"] = Seq;
  out["version"] = Version;
  out["connection"] = Connection;
  out["realtime"] = Realtime;
  out["last_error"] = LastError;
  out["account"] = orNull(Account);
  out["accounts"] = Accounts ? listOf(*Accounts) : json::Ordered(nullptr);
  out["paused_tarnel"] = PausedTarnel;
  out["paused_local"] = PausedLocal;
  out["channels"] = Channels ? listOf(*Channels) : json::Ordered(nullptr);
  out["folders"] = Folders ? listOf(*Folders) : json::Ordered(nullptr);
  out["queue"] = countsOf(Queue);
  out["today"] = countsOf(Today);
  // These two keys are capitalised, unlike those around them; readers have to use this exact
  // spelling.
  out["limits"] = {{"MaxUploadBytes", Limits.MaxUploadBytes}, {"ChunkBytes", Limits.ChunkBytes}};
  out["config_at"] = timeutil::FormatRFC3339Nano(ConfigAt);
  out["update"] = orNull(Update);
  out["tarnel"] = Tarnel;
  out["tarnel_editable"] = TarnelEditable;
  out["printer"] = Printer.ToJson();
  out["printing"] = Printing.ToJson();
  out["edits"] = listOf(Edits);
  out["send_to"] = SendTo;
  out["local_data"] = orNull(LocalData);
  out["autostart"] = Autostart;
  out["notices"] = Notices ? json::Ordered(*Notices) : json::Ordered(nullptr);
  out["pending_installs"] = listOf(PendingInstalls);
  out["pending_operations"] = PendingOperations ? listOf(*PendingOperations) : json::Ordered(nullptr);
  out["maintenance"] = orNull(Maintenance);
  out["analysis"] = orNull(Analysis);
  return out;
}

agent::Snapshot Agent::Snapshot() {
  agent::Snapshot out;
  const std::optional<std::string> pinned = sysenv::LookupEnv("TARNEL_LOCAL_TARNEL");
  {
    std::lock_guard lock(mu_);
    HeldView held = state_.View();
    // Numbered under the same lock that covers the reading of the state, so of two snapshots of
    // one agent the higher number has the later state.
    out.Seq = ++snapshotsTaken;
    out.Version = std::string(api::kProgramVersion);
    out.Connection = held.Connection;
    out.Realtime = held.Realtime;
    out.LastError = held.LastError;
    out.PausedLocal = held.PausedLocal;
    out.ConfigAt = held.ConfigAt;
    // Both start as empty maps, so without an active account they are written as {}; null is left
    // for counts that could not be read.
    out.Queue.emplace();
    out.Today.emplace();
    out.Tarnel = config::TarnelURL(config::BuiltInTarnel());
    // The address counts as editable only while the variable is set to something; set but empty is
    // the same as unset.
    out.TarnelEditable = pinned && !pinned->empty();
  }

  // The feature views take locks of their own (and the notices may list the
  // computer's queues): none is taken under the agent's lock.
  AgentFeatures& f = *shared_;
  if (std::shared_ptr<const UpdateView> update = f.Desk().Update()) out.Update = *update;
  std::optional<config::Account> held_account = cfg_->Active();
  out.Printer = f.Printer().View(Background());
  out.Printing = print::printingView(f.Printers(), state_.Remote(), store_.get(),
                                     held_account ? held_account->ID : std::string(), log_);
  out.Edits = f.Edits().Sessions();
  out.LocalData = f.Data().View();
  out.SendTo = cfg_->SendToInstalled();
  out.Autostart = autostart::Enabled();
  out.Notices = notice::Texts(notices());
  // The session's orders and operations wait for the person; none without one.
  if (std::shared_ptr<print::Installs> in = f.Installs().Get())
    out.PendingInstalls = in->pendingInstallViews();
  std::shared_ptr<print::Operations> ops = f.Operations().Get();
  out.PendingOperations = ops ? ops->pendingOperationViews() : std::vector<print::PendingOperationView>{};
  out.Maintenance = f.Maintenance().maintenanceView();
  out.Analysis = f.Analysis().analysisView();

  // Taken again for session_ and the rest. The configuration is fetched once here, so channels,
  // limits and folders below all come from the same one even if a pull replaces it meanwhile.
  std::lock_guard lock(mu_);
  std::shared_ptr<const api::Config> remote = state_.Remote();
  std::optional<std::string> active;
  for (const config::Account& a : cfg_->Accounts()) {
    // Made at the first account, so a computer without accounts gives null and not [].
    if (!out.Accounts) out.Accounts.emplace();
    out.Accounts->push_back(accountView(a));
    if (a.Active) {
      out.Account = out.Accounts->back();
      active = a.ID;
    }
  }
  std::vector<history::Job> today_jobs;
  const SysTime midnight = startOfDay(Now());
  if (active) {
    Result<history::CountMap> rows = store_->Counts(*active);
    out.Queue = rows ? std::optional(*rows) : std::nullopt;
    Result<history::CountMap> jobs = store_->JobStats(*active, midnight);
    out.Today = jobs ? std::optional(*jobs) : std::nullopt;
    // The job list is read only when there are folders to count for. If the reading fails, the
    // list stays empty and the folders show 0 sent today.
    if (remote && !remote->WatchedFolders.empty()) {
      if (Result<std::vector<history::Job>> recent = store_->Jobs(*active, kTodayJobs)) {
        today_jobs = std::move(*recent);
      }
    }
  }
  // Without a configuration, channels and folders stay unset and are written as null, while
  // accounts and counts are already filled in.
  if (!remote) return out;

  out.PausedTarnel = remote->Device.Paused;
  out.Channels = remote->Channels;
  out.Limits = {.MaxUploadBytes = remote->Limits.MaxUploadBytes, .ChunkBytes = remote->Limits.ChunkBytes};
  std::map<std::string, std::string> channel_names;
  for (const api::Channel& c : remote->Channels) channel_names.emplace(c.UUID, c.Name);
  out.Folders.emplace();
  for (const api::Folder& f : remote->WatchedFolders) {
    FolderView v{.Folder = f};
    if (auto it = channel_names.find(f.Channel); it != channel_names.end()) v.ChannelName = it->second;
    WatcherState st;
    // Without a session, or without a watcher for this folder, the state and its error keep their
    // defaults.
    if (session_ && session_->WatcherStateOf(f.UUID, st)) {
      v.State = st.State;
      v.StateError = st.Error;
    }
    if (Result<std::vector<history::Item>> rows = store_->InFolder(f.UUID)) {
      for (const history::Item& row : *rows) {
        if (history::IsPendingState(row.State)) ++v.Pending;
      }
    }
    // Counted from the mirrored jobs rather than from the queue, whose rows
    // go when a folder deletes its originals after sending; as the heartbeat
    // counts them, a job the Tarnel failed or refused was not sent.
    for (const history::Job& j : today_jobs) {
      // The break relies on the order: with jobs from 14:00, 09:00 and 23:50 the day before, the
      // third ends the loop. Since the list is capped at kTodayJobs for the whole account, a
      // busier day is counted only as far as the list reaches.
      if (j.ReceivedAt <= midnight) break;  // newest first
      if (j.Source != "folder" || j.SourceRef != f.UUID) continue;
      if (j.Status == "done" || j.Status == "received" || j.Status == "processing") ++v.SentToday;
    }
    out.Folders->push_back(std::move(v));
  }
  return out;
}

}  // namespace tarnel::agent
