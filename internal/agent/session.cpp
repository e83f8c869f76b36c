/*
 * Runs one account's connection on a thread of its own: a first configuration pull, then the
 * upload engine, push channel and features as tasks, then a loop that wakes for kicks, heartbeats
 * and housekeeping. Each changed configuration is vetted, put in the State the host lends, and
 * applied to the upload engine, the folder watchers and the features. KickRefresh and KickBeat
 * only set a flag and wake the loop, which does the work itself. mu_ guards the watcher maps and
 * the realtime fields. When the loop ends, the watchers and tasks are stopped and joined before
 * the session counts as done.
 */
#include "internal/agent/session.hpp"

#include <algorithm>
#include <set>

#include "internal/agent/features.hpp"
#include "internal/agent/service_status.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/api/proxy.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/item.hpp"
#include "internal/history/store.hpp"
#include "internal/sysinfo/sysinfo.hpp"
#include "internal/vetting/vetting.hpp"

namespace tarnel::agent {

// Converts the local date's 00:00:00 back to an instant instead of subtracting the time of day. On
// a day whose clocks jumped from 02:00 to 03:00, 15 hours taken from 15:00 would land on 23:00 of
// the day before.
SysTime startOfDay(SysTime t) {
  timeutil::LocalParts p = timeutil::Local(t);
  Result<SysTime> midnight = timeutil::FromLocal(p.year, p.month, p.day, 0, 0, 0);
  if (midnight) return *midnight;
  // A zone whose midnight does not exist that day: the day's first instant
  // as the offset of t tells it.
  auto since_midnight =
      std::chrono::hours(p.hour) + std::chrono::minutes(p.minute) + std::chrono::seconds(p.second);
  // since_midnight holds whole seconds only, so the fraction of t has to go too: 13:05:09.4 is
  // floored to 13:05:09 before 13 h 5 min 9 s are taken off.
  return std::chrono::floor<std::chrono::seconds>(t) - since_midnight;
}

namespace {

// The identity comes from this computer's registry, not from the Tarnel: it
// names the directory registered here.
WatchFolder watchFolder(const std::string& account_id, const api::Folder& f, const config::File& cfg) {
  std::optional<config::LocalFolder> entry = cfg.AllowedFolder(vetting::KindWatch, f.Path);
  return WatchFolder{.AccountID = account_id,
                     .UUID = f.UUID,
                     .Name = f.Name,
                     .Path = f.Path,
                     .Channel = f.Channel,
                     .Recursive = f.Recursive,
                     .AfterSend = f.AfterSend,
                     .KeepDays = f.KeepDays,
                     .SettleSeconds = f.SettleSeconds,
                     .IsActive = f.IsActive,
                     .Identity = entry ? entry->Identity : ""};
}

// A folder registered before identities were kept (or adopted from an older
// agent) has its directory recorded the first time it is seen, so that from
// then on a folder put in its place is not taken for it.
void recordIdentities(config::File& cfg, const api::Config& remote, const Logger& log) {
  // Set by the first identity recorded, so that the file is saved once after the loop, and not at
  // all when nothing was added.
  bool changed = false;
  for (const api::Folder& f : remote.WatchedFolders) {
    std::optional<config::LocalFolder> entry = cfg.AllowedFolder(vetting::KindWatch, f.Path);
    // An identity already recorded is never replaced here; doing so would accept whatever
    // directory now stands at that path.
    if (!entry || !entry->Identity.empty()) continue;
    Result<std::string> id = watch::FolderIdentity(entry->Path);
    if (!id) continue;  // not there yet, or a link: the watcher tells
    entry->Identity = *id;
    log.Info("folder identity recorded", {{"path", entry->Path}, {"identity", *id}});
    // The entry is moved away here, so the log line that reads its path has to come first.
    cfg.AllowFolder(std::move(*entry));
    changed = true;
  }
  if (!changed) return;
  if (Error e = cfg.Save()) log.Warn("folder identities could not be saved", {{"error", e}});
}

}  // namespace

// done_ hangs off Background() and not off parent: cancelling the session must not make it look
// finished while its tasks still run. Only the end of run() sets it.
Session::Session(const Context& parent, config::Account acct, api::Client cl, SessionHost host)
    : account(std::move(acct)),
      client(std::move(cl)),
      host_(std::move(host)),
      tasks_(parent),
      done_(WithCancel(Background())) {
  // Made here, before the session is anyone's current one, so that nothing
  // reads them while they are being made.
  if (host_.Opt) make();
}

// The tasks and the loop use this session through plain pointers, so both are joined before any
// member goes. The cancel comes first because it is what ends the loop's wait; a session that was
// never started has no thread to join.
Session::~Session() {
  tasks_.Cancel();
  tasks_.Wait();
  if (thread_.joinable()) thread_.join();
}

void Session::make() {
  const Options& opt = *host_.Opt;
  // The sizes are starting limits, 52,428,800 bytes for an upload and 8,388,608 for a chunk;
  // apply() replaces them with those of the configuration. The callbacks capture this, and Client
  // points into the session, so the engine must not outlive it.
  UploaderParams p{
      .Client = &client,
      .Store = host_.Store,
      .AccountID = account.ID,
      .Log = host_.Log,
      .Workers = 2,
      .MaxUploadBytes = 50LL << 20,
      .ChunkBytes = 8LL << 20,
      .FolderLookup = [this](const std::string& uuid, WatchFolder& out) { return folder(uuid, out); },
      .OnOutcome =
          [this](const std::string& outcome) {
            if (host_.Emit) host_.Emit("upload", outcome);
            changed();
          },
      .OnDisconnected = [this] { refused(); }};
  uploader_ = opt.NewUploader ? opt.NewUploader(p) : UploaderOf(p);

  // HeartbeatEvery and Remote ask the State at every call, so a feature sees the interval and the
  // configuration held at that moment, not those of the session's start.
  FeatureParams fp{
      .Log = host_.Log,
      .Service = opt.Service,
      .Cfg = host_.Cfg,
      .Secrets = host_.Secrets,
      .Store = host_.Store,
      .Client = &client,
      .AccountID = account.ID,
      .HeartbeatEvery = [held = host_.Held,
                         fallback = opt.Timing.DefaultHeartbeat] { return held->HeartbeatEvery(fallback); },
      .Changed = host_.Changed,
      .Emit = host_.Emit,
      .Disconnected = [this] { refused(); },
      .RefreshConfig = [this](bool force) { return refreshConfig(force); },
      .KickHeartbeat = [this] { KickBeat(); },
      .KickRefresh = [this] { KickRefresh(); },
      .Remote = [held = host_.Held] { return held->Remote(); },
      .Printers = host_.Shared ? host_.Shared->SharedPrinters() : nullptr,
      .Shared = host_.Shared,
      .Elevate = opt.Elevate,
      .Status = host_.Status};
  for (const NamedFeature& f : SessionFeatures()) {
    auto own = opt.Features.find(f.Name);
    // An entry in opt.Features wins over the built-in factory even when it is empty, which is how
    // a feature is left out altogether. A factory can also decline by returning null.
    const FeatureFactory& factory = own != opt.Features.end() ? own->second : f.Make;
    if (!factory) continue;
    if (std::unique_ptr<Feature> made = factory(fp)) features_.push_back(std::move(made));
  }
}

void Session::Start() {
  thread_ = std::thread([this] { run(); });
}

void Session::Join() {
  if (thread_.joinable()) thread_.join();
}

// The flag is set before the kick, so the loop finds it when it wakes. Several kicks before the
// loop gets there end in one pull.
void Session::KickRefresh() {
  refreshPending_ = true;
  loopKick_.Send();
}

void Session::KickBeat() {
  beatPending_ = true;
  loopKick_.Send();
}

// Does not tell a kick from a timeout: the caller has to look at the pending flags and the tickers
// after each return.
bool Session::waitLoop(SteadyTime until) {
  loopKick_.WaitUntil(ctx(), until);
  return !ctx().Done();
}

void Session::refused() {
  // Several of the session's tasks may meet the same refusal at once: the
  // agent hears it once.
  if (refused_.exchange(true)) return;
  host_.Disconnected(*this);
}

void Session::changed() const {
  if (host_.Changed) host_.Changed();
}

std::vector<notice::Notice> Session::Notices() const {
  std::vector<notice::Notice> out;
  for (const auto& f : features_) {
    for (auto& n : f->Notices()) out.push_back(std::move(n));
  }
  return out;
}

// The copied pointers keep a watcher alive for the caller even if a new configuration drops its
// folder meanwhile.
std::map<std::string, std::shared_ptr<FolderWatcher>> Session::Watchers() const {
  std::lock_guard lock(mu_);
  return watchers_;
}

// The watcher's State() runs with mu_ held, so it must not call back into a method that locks mu_.
// Agent::Snapshot calls this under the agent's own lock, which makes the order agent first,
// session second. When false is returned, out is left untouched.
bool Session::WatcherStateOf(const std::string& folder_uuid, WatcherState& out) const {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(folder_uuid);
  if (it == watchers_.end()) return false;
  out = it->second->State();
  return true;
}

// Looks the folder up in the configuration held now, so the upload engine gets the current
// settings at each call. False means that no configuration is held or that the folder is no longer
// in it.
bool Session::folder(const std::string& uuid, WatchFolder& out) const {
  std::shared_ptr<const api::Config> remote = host_.Held->Remote();
  if (!remote) return false;
  for (const api::Folder& f : remote->WatchedFolders) {
    if (f.UUID == uuid) {
      out = watchFolder(account.ID, f, *host_.Cfg);
      return true;
    }
  }
  return false;
}

history::Job Session::mirror(const api::Job& job) const {
  return host_.Opt->Mirror ? host_.Opt->Mirror(job, account.ID) : MirrorJob(job, account.ID);
}

void Session::run() {
  body();
  stopWatchers();
  // Nothing the session started may outlive it: the next session, and the
  // store's closing, come only after every task has been joined.
  tasks_.Cancel();
  // Joined before the realtime fields are cleared and before done_ is set, since tasks may still
  // use the session until they return.
  tasks_.Wait();
  {
    std::lock_guard lock(mu_);
    if (realtimeCancel_) host_.Held->StopRealtime(realtimeCancel_);
    realtimeCancel_ = nullptr;
  }
  host_.Log.Debug("session ended", {{"account", account.ID}});
  // Comes last because WaitDone() and DoneSignal() are released by it.
  done_.cancel();
}

// True to go on; false, after telling the agent, when the Tarnel refused the token.
bool Session::refusedOrFine(const Error& err) {
  // Other errors, like no error at all, let the loop go on: a failed pull or heartbeat is simply
  // tried again on a later turn.
  if (!Is(err, api::ErrDisconnected)) return true;
  refused();
  return false;
}

// Leaves only with false, on a cancel or a refused token. The pull goes first so that, when it
// succeeds, limits, pause and feature settings are applied before the engine and the features
// begin to run.
bool Session::body() {
  const Options& opt = *host_.Opt;
  host_.Log.Debug("session started", {{"account", account.ID}});
  host_.Held->SetETag(account.ConfigETag);

  // With FirstPullAttempts at 3, the first two failures are each followed by a pause and the third
  // marks the connection offline. The session then goes on regardless: a later heartbeat that gets
  // through kicks a new pull if no configuration is held.
  for (int attempt = 1;; ++attempt) {
    Error err = refreshConfig(true);
    if (!err) break;
    if (!refusedOrFine(err)) return false;
    if (ctx().Done()) return false;
    // A configuration that cannot be read is the answer of a Tarnel that is
    // reachable (refreshConfig said so and why): asking again at once would
    // get the same, and giving up after the attempts would call it offline.
    if (As<json::DecodeError>(err)) break;
    if (attempt >= opt.Timing.FirstPullAttempts) {
      host_.Held->SetConnection(StateOffline, err.Text());
      break;
    }
    if (!Sleep(ctx(), opt.Timing.FirstPullPause)) return false;
  }

  tasks_.Go([this](const Context& c) { uploader_->Run(c); });
  {
    // Until realtimeOn_ is set, refreshConfig leaves the push channel alone, so the first pull
    // cannot open it ahead of this point.
    std::lock_guard lock(mu_);
    realtimeOn_ = true;
    restartRealtimeLocked();
  }
  syncJobs();
  for (const auto& f : features_) tasks_.Go([f = f.get()](const Context& c) { f->Run(c); });

  if (!refusedOrFine(heartbeat())) return false;

  Ticker beat(host_.Held->HeartbeatEvery(opt.Timing.DefaultHeartbeat));
  Ticker house(opt.Timing.Housekeeping);
  housekeeping();

  for (;;) {
    if (!waitLoop(std::min(beat.Next(), house.Next()))) return false;
    // exchange clears the flag before the pull starts, so a kick that arrives during the pull is
    // kept for the next turn instead of being lost.
    if (refreshPending_.exchange(false) && !refusedOrFine(refreshConfig(false))) return false;
    // Read after the pull, so a beat that fell due while it ran is sent in this same turn.
    auto now = std::chrono::steady_clock::now();
    bool send_beat = beatPending_.exchange(false);
    if (now >= beat.Next()) {
      beat.Advance();
      send_beat = true;
    }
    // A kick and a due tick in one turn make a single heartbeat. A kicked one does not move the
    // ticker: kicked at second 59 of a 60-second interval, the regular one still follows at 60.
    if (send_beat && !refusedOrFine(heartbeat())) return false;
    if (now >= house.Next()) {
      house.Advance();
      housekeeping();
    }
  }
}

// Serves the loop and, through RefreshConfig, the features, so two pulls may overlap. The
// connection state is updated here; callers only have to deal with a refused token.
Error Session::refreshConfig(bool forced) {
  State& held = *host_.Held;
  // Without a configuration held, an ETag would only earn a "not modified"
  // and leave the session without one.
  std::string etag = !forced && held.Remote() ? held.ETag() : "";
  Result<api::ConfigPull> got = api::FetchConfig(ctx(), client, etag);
  if (!got) {
    // The Tarnel answered, but with a configuration that cannot be read: it
    // is reachable, and the old configuration is kept for a reason worth a line.
    if (As<json::DecodeError>(got.error())) {
      held.SetConnection(StateOnline, "");
      host_.Log.Warn("config: the Tarnel's configuration was refused; the previous one is kept",
                     {{"error", got.error()}});
      return got.error();
    }
    // A refused token or a cancelled request says nothing about whether the Tarnel can be reached,
    // so neither marks the connection offline.
    if (!Is(got.error(), api::ErrDisconnected) && !ctx().Done())
      held.SetConnection(StateOffline, got.error().Text());
    return got.error();
  }
  held.SetConnection(StateOnline, "");
  held.Contact();
  if (!got->Changed || !got->Config) {
    publishStatus();
    return {};
  }

  auto cfg = std::make_shared<api::Config>(std::move(*got->Config));
  // Vetting works on the configuration while no one else can see it; after Hold other threads read
  // it through Remote(). The refusals are held along with it and go out with the heartbeat's
  // notices.
  std::vector<notice::Notice> refusals = vetting::vetConfig(*host_.Cfg, cfg.get(), account.ID, host_.Log);
  held.Hold(cfg, got->ETag, std::move(refusals));
  {
    std::lock_guard lock(mu_);
    // The channel is restarted only when its settings differ from those it runs with, so an
    // ordinary change, such as a new folder, does not cut it.
    if (realtimeOn_ && !sameRealtime(cfg->Realtime, realtimeOpts_)) restartRealtimeLocked();
  }
  host_.Cfg->SetConfigETag(account.Tarnel, account.Tenant, got->ETag);
  // Only a saving of the pull: without it the next session pulls in full.
  if (Error err = host_.Cfg->Save()) host_.Log.Debug("config: the ETag could not be saved", {{"error", err}});

  apply(*cfg);
  for (const auto& f : features_) f->Apply(*cfg);
  host_.Log.Info("config applied", {{"version", cfg->ConfigVersion},
                                    {"channels", static_cast<int64_t>(cfg->Channels.size())},
                                    {"folders", static_cast<int64_t>(cfg->WatchedFolders.size())}});
  changed();
  publishStatus();
  return {};
}

// Brings the watchers in line with the configuration. With A and B running and B and C configured,
// B is updated, C started, and A taken out of the maps and cancelled.
void Session::apply(const api::Config& cfg) {
  uploader_->SetLimits(cfg.Limits.MaxUploadBytes, cfg.Limits.ChunkBytes);
  // Either pause is enough to hold uploads back; they resume only when both are lifted.
  if (cfg.Device.Paused || host_.Held->PausedLocally()) {
    uploader_->Pause();
  } else {
    uploader_->Resume();
  }

  // Has to precede the loop: watchFolder reads the identity from the registry, and a watcher made
  // before it was recorded would be given an empty one.
  recordIdentities(*host_.Cfg, cfg, host_.Log);
  const WatcherFactory& new_watcher =
      host_.Opt->NewWatcher ? host_.Opt->NewWatcher : WatcherFactory(FolderWatcherOf);
  std::set<std::string> wanted;
  for (const api::Folder& f : cfg.WatchedFolders) {
    wanted.insert(f.UUID);
    WatchFolder rec = watchFolder(account.ID, f, *host_.Cfg);
    std::shared_ptr<FolderWatcher> running;
    {
      std::lock_guard lock(mu_);
      if (auto it = watchers_.find(f.UUID); it != watchers_.end()) running = it->second;
    }
    if (running) {
      running->Update(rec);
      continue;
    }
    std::shared_ptr<FolderWatcher> w =
        new_watcher(WatcherParams{.Store = host_.Store, .Log = host_.Log, .Folder = rec, .OnQueued = [this] {
                                    uploader_->Kick();
                                    changed();
                                  }});
    // No entry is made for a watcher the factory declined, so the next configuration applied tries
    // again.
    if (!w) continue;
    // A child of the session's context: it can be cancelled alone when the folder goes, and it
    // ends with the session in any case.
    auto [wctx, wcancel] = WithCancel(ctx());
    {
      std::lock_guard lock(mu_);
      // mu_ was released while the watcher was made, and an overlapping pull may have added one
      // for this folder. That one stays; this one is dropped without having run.
      if (watchers_.contains(f.UUID)) {
        wcancel();
        continue;
      }
      // Both maps are filled under one lock, so that a watcher listed here can also be found and
      // cancelled.
      watchers_[f.UUID] = w;
      cancels_[f.UUID] = wcancel;
    }
    // The task holds its own reference, so a watcher erased from the map lives until its Run
    // returns. It runs under its own context, not the group's, or it could not be stopped alone.
    tasks_.Go([w, wctx = wctx](const Context&) { w->Run(wctx); });
  }

  // The cancels are gathered under the lock and called after it, so that nothing they set off has
  // to wait for mu_.
  std::vector<CancelFunc> stops;
  {
    std::lock_guard lock(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      if (auto c = cancels_.find(it->first); c != cancels_.end()) {
        stops.push_back(c->second);
        cancels_.erase(c);
      }
      it = watchers_.erase(it);
    }
  }
  for (auto& stop : stops) stop();
}

// Only signals the watchers; run() waits for them when it joins the tasks.
void Session::stopWatchers() {
  std::map<std::string, CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    cancels.swap(cancels_);
    watchers_.clear();
  }
  for (auto& [uuid, cancel] : cancels) cancel();
}

// Copies the jobs changed since the last sync into the local history. With the cursor at 10:00 and
// a reply stamped 10:05, it moves to 10:05 if every job was saved and stays at 10:00 if one was
// not.
void Session::syncJobs() {
  history::Store& store = *host_.Store;
  const std::string key = "jobs_since:" + account.ID;
  std::optional<SysTime> since;
  Result<std::string> cursor = store.GetMeta(key);
  if (!cursor) {
    // From the start: every job comes again, and saving one twice keeps one row.
    host_.Log.Warn("jobs: the cursor could not be read", {{"error", cursor.error()}});
  } else if (!cursor->empty()) {
    if (Result<SysTime> t = timeutil::ParseRFC3339(*cursor)) {
      since = *t;
    } else {
      host_.Log.Warn("jobs: the cursor is not a time", {{"cursor", *cursor}});
    }
  }
  Result<api::JobsReply> page = api::Jobs(ctx(), client, since.value_or(SysTime{}));
  if (!page) {
    if (!ctx().Done()) host_.Log.Warn("jobs: the list could not be fetched", {{"error", page.error()}});
    return;
  }
  bool all_saved = true;
  for (const api::Job& job : page->Jobs) {
    if (Error err = store.SaveJob(mirror(job))) {
      host_.Log.Warn("jobs: a job could not be saved", {{"job", job.UUID}, {"error", err}});
      all_saved = false;
    }
  }
  // The cursor moves only past jobs that are kept: otherwise the next
  // session asks for them again.
  if (all_saved && !timeutil::IsZero(page->ServerTime)) {
    // The cursor is the Tarnel's own time, so a wrong clock on this computer cannot make it skip
    // jobs.
    if (Error err = store.SetMeta(key, timeutil::FormatRFC3339(page->ServerTime)))
      host_.Log.Warn("jobs: the cursor could not be saved", {{"error", err}});
  }
  changed();
}

void Session::housekeeping() {
  if (Error err = host_.Store->Prune(host_.Opt->Timing.PruneAge))
    host_.Log.Warn("history: old rows could not be pruned", {{"error", err}});
  // Copied out so that the purging, which works on files, does not hold mu_.
  std::vector<std::shared_ptr<FolderWatcher>> watchers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [uuid, w] : watchers_) watchers.push_back(w);
  }
  for (const auto& w : watchers) {
    Result<int64_t> n = w->PurgeSent(Now());
    if (!n) {
      host_.Log.Warn("sent files could not be purged", {{"folder", w->Folder().Name}, {"error", n.error()}});
    } else if (*n > 0) {
      host_.Log.Info("purged sent files", {{"folder", w->Folder().Name}, {"count", *n}});
    }
  }
}

Error Session::heartbeat() {
  history::Store& store = *host_.Store;
  State& held = *host_.Held;
  api::Heartbeat hb;
  hb.AgentVersion = api::kProgramVersion;

  // A count that cannot be read is sent as nothing rather than holding the heartbeat back.
  Result<history::CountMap> rows = store.Counts(account.ID);
  if (!rows) host_.Log.Warn("heartbeat: the queue could not be counted", {{"error", rows.error()}});
  history::CountMap counts = rows.value_or(history::CountMap{});
  // Rows in error count towards the queue as well as on their own: 2 queued, 1 sending and 3 in
  // error give a Queue of 6 and Errors of 3.
  for (std::string_view state : {history::StateSeen, history::StateSettling, history::StateQueued,
                                 history::StateSending, history::StateError}) {
    if (auto it = counts.find(std::string(state)); it != counts.end()) hb.Queue += it->second;
  }
  if (auto it = counts.find(std::string(history::StateError)); it != counts.end()) hb.Errors = it->second;
  Result<history::CountMap> stats = store.JobStats(account.ID, startOfDay(Now()));
  if (!stats) host_.Log.Warn("heartbeat: today's jobs could not be counted", {{"error", stats.error()}});
  history::CountMap jobs = stats.value_or(history::CountMap{});
  for (const char* status : {"done", "received", "processing"}) {
    if (auto it = jobs.find(status); it != jobs.end()) hb.SentToday += it->second;
  }

  hb.OSVersion = sysinfo::OSVersion();
  hb.MachineID = sysinfo::MachineID();
  hb.Paused = held.PausedLocally();

  std::vector<std::pair<std::string, std::shared_ptr<FolderWatcher>>> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.assign(watchers_.begin(), watchers_.end());
  }
  for (const auto& [uuid, w] : watchers) {
    WatcherState st = w->State();
    // The local pause hides only "active"; a watcher in another state keeps it, so a folder's
    // trouble still shows during a pause.
    if (st.State == "active" && held.PausedLocally()) st.State = "paused";
    hb.Folders.push_back({.UUID = uuid, .State = st.State, .Error = st.Error});
  }

  for (const auto& f : features_) f->View(hb);
  std::vector<notice::Notice> notices = held.Refusals();
  for (auto& n : Notices()) notices.push_back(std::move(n));
  if (host_.Notices) {
    for (auto& n : host_.Notices()) notices.push_back(std::move(n));
  }
  if (auto texts = notice::Texts(notices)) hb.Notices = std::move(*texts);

  Result<api::HeartbeatReply> reply = api::SendHeartbeat(ctx(), client, hb);
  // Told on success and failure alike, before the error return, so each View is followed by its
  // outcome.
  for (const auto& f : features_) f->Sent(reply.has_value());
  if (!reply) {
    if (!Is(reply.error(), api::ErrDisconnected) && !ctx().Done())
      held.SetConnection(StateOffline, reply.error().Text());
    return reply.error();
  }
  held.SetConnection(StateOnline, "");
  held.Contact();
  publishStatus();

  std::shared_ptr<const api::Config> remote = held.Remote();
  // Only kicks: the loop pulls on its next turn, where a refused token is handled as well.
  if (!remote || remote->ConfigVersion != reply->ConfigVersion) KickRefresh();
  return {};
}

// The Tarnel was heard from: the service's status file says so.
void Session::publishStatus() {
  if (host_.Status) host_.Status->Publish(true);
}

}  // namespace tarnel::agent
