#include "internal/agent/session.hpp"

#include <algorithm>

#include "internal/agent/agent.hpp"
#include "internal/api/proxy.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/vetting/vetting.hpp"

namespace tarnel::agent {

SysTime startOfDay(SysTime t) {
  timeutil::LocalParts p = timeutil::Local(t);
  Result<SysTime> midnight = timeutil::FromLocal(p.year, p.month, p.day, 0, 0, 0);
  if (midnight) return *midnight;
  // A zone whose midnight does not exist that day: the day's first instant
  // as the offset of t tells it.
  auto since_midnight =
      std::chrono::hours(p.hour) + std::chrono::minutes(p.minute) + std::chrono::seconds(p.second);
  return std::chrono::floor<std::chrono::seconds>(t) - since_midnight;
}

Session::Session(const Context& parent, config::Account acct, api::Client cl)
    : account(std::move(acct)), client(std::move(cl)), tasks_(parent), done_(WithCancel(Background())) {}

Session::~Session() {
  tasks_.Cancel();
  tasks_.Wait();
  if (thread_.joinable()) thread_.join();
}

void Session::KickRefresh() {
  refreshPending_ = true;
  loopKick_.Send();
}

void Session::KickBeat() {
  beatPending_ = true;
  loopKick_.Send();
}

bool Session::waitLoop(SteadyTime until) {
  loopKick_.WaitUntil(ctx(), until);
  return !ctx().Done();
}

namespace {

WatchFolder watchFolder(const std::string& account_id, const api::Folder& f) {
  return WatchFolder{.AccountID = account_id,
                     .UUID = f.UUID,
                     .Name = f.Name,
                     .Path = f.Path,
                     .Channel = f.Channel,
                     .Recursive = f.Recursive,
                     .AfterSend = f.AfterSend,
                     .KeepDays = f.KeepDays,
                     .SettleSeconds = f.SettleSeconds,
                     .IsActive = f.IsActive};
}

}  // namespace

std::shared_ptr<Session> Agent::startSession(const Context& ctx, const std::string& token,
                                             const config::Account& account) {
  api::Client client =
      api::New(account.Tarnel,
               {api::WithSession(account.Tenant, token), api::WithLogger(Log), api::WithProxy(cfg_->Proxy())});
  auto s = std::make_shared<Session>(ctx, account, std::move(client));
  Session* raw = s.get();
  UploaderParams p{
      .Client = &s->client,
      .Store = store_.get(),
      .AccountID = account.ID,
      .Log = Log,
      .Workers = 2,
      .MaxUploadBytes = 50LL << 20,
      .ChunkBytes = 8LL << 20,
      .FolderLookup = [this](const std::string& uuid, WatchFolder& out) { return folder(uuid, out); },
      .OnOutcome =
          [this](const std::string& outcome) {
            emit("upload", outcome);
            changed();
          },
      .OnDisconnected = [this, raw] { disconnected(*raw); }};
  s->uploader = NewUploader ? NewUploader(p) : UploaderOf(p);
  {
    // Current before it runs, so that a refusal of its very first pull is
    // taken as the running session's.
    std::lock_guard lock(mu_);
    session_ = s;
  }
  s->thread_ = std::thread([this, raw] { runSession(*raw); });
  return s;
}

bool Agent::folder(const std::string& uuid, WatchFolder& out) const {
  std::lock_guard lock(mu_);
  if (!remote_ || !session_) return false;
  for (const api::Folder& f : remote_->WatchedFolders) {
    if (f.UUID == uuid) {
      out = watchFolder(session_->account.ID, f);
      return true;
    }
  }
  return false;
}

void Agent::runSession(Session& s) {
  bool printer_started = false;
  sessionBody(s, printer_started);
  if (printer_started) stopPrinter();
  stopWatchers(s);
  // Nothing the session started may outlive it: the next session, and the
  // store's closing, come only after every task has been joined.
  s.tasks_.Cancel();
  s.tasks_.Wait();
  {
    std::lock_guard lock(mu_);
    if (s.realtimeCancel) {
      s.realtimeCancel();
      realtimeState_ = RealtimeDisconnected;
    }
    s.realtimeCancel = nullptr;
  }
  Log.Debug("session ended", {{"account", s.account.ID}});
  s.closeDone();
}

void Agent::sessionBody(Session& s, bool& printer_started) {
  const Context& ctx = s.ctx();
  Log.Debug("session started", {{"account", s.account.ID}});
  {
    std::lock_guard lock(mu_);
    etag_ = s.account.ConfigETag;
  }

  for (int attempt = 1;; ++attempt) {
    Error err = refreshConfig(ctx, s, true);
    if (!err) break;
    if (Is(err, api::ErrDisconnected)) {
      disconnected(s);
      return;
    }
    if (ctx.Done()) return;
    if (attempt >= Timing.FirstPullAttempts) {
      setConnection(StateOffline, err.Text());
      break;
    }
    if (!Sleep(ctx, Timing.FirstPullPause)) return;
  }

  s.tasks().Go([&s](const Context& c) { s.uploader->Run(c); });
  {
    std::lock_guard lock(mu_);
    s.realtimeOn = true;
    restartRealtimeLocked(s);
  }
  syncJobs(ctx, s);
  startPrinter(ctx, s);
  printer_started = true;

  TaskGroup& g = s.tasks();
  g.Go([this, &s](const Context& c) { runPrinting(c, s); });
  g.Go([this, &s](const Context& c) { runFleet(c, s); });
  g.Go([this, &s](const Context& c) { runPanels(c, s); });
  g.Go([this, &s](const Context& c) { runPrintLog(c, s); });
  g.Go([this](const Context& c) { runRepoints(c); });
  g.Go([this, &s](const Context& c) { runInstalls(c, s); });
  g.Go([this, &s](const Context& c) { runFindings(c, s); });
  g.Go([this, &s](const Context& c) { runMaintenance(c, s); });
  g.Go([this, &s](const Context& c) { runFixOrders(c, s); });
  g.Go([this, &s](const Context& c) { runNetQueues(c, s); });
  g.Go([this, &s](const Context& c) { runOperations(c, s); });
  g.Go([this](const Context& c) { registerDataConnections(c); });

  if (Error err = heartbeat(ctx, s); Is(err, api::ErrDisconnected)) {
    disconnected(s);
    return;
  }

  Ticker beat(heartbeatEvery());
  Ticker house(Timing.Housekeeping);
  housekeeping(s);

  for (;;) {
    if (!s.waitLoop(std::min(beat.Next(), house.Next()))) return;
    if (s.refreshPending_.exchange(false)) {
      if (Error err = refreshConfig(ctx, s, false); Is(err, api::ErrDisconnected)) {
        disconnected(s);
        return;
      }
    }
    auto now = std::chrono::steady_clock::now();
    bool send_beat = s.beatPending_.exchange(false);
    if (now >= beat.Next()) {
      beat.Advance();
      send_beat = true;
    }
    if (send_beat) {
      if (Error err = heartbeat(ctx, s); Is(err, api::ErrDisconnected)) {
        disconnected(s);
        return;
      }
    }
    if (now >= house.Next()) {
      house.Advance();
      housekeeping(s);
    }
  }
}

Error Agent::refreshConfig(const Context& ctx, Session& s, bool forced) {
  std::lock_guard serial(s.refreshMu);
  std::string etag;
  {
    std::lock_guard lock(mu_);
    // Without a configuration held, an ETag would only earn a "not modified"
    // and leave the session without one.
    if (!forced && remote_) etag = etag_;
  }
  Result<api::ConfigPull> got = api::FetchConfig(ctx, s.client, etag);
  if (!got) {
    if (!Is(got.error(), api::ErrDisconnected) && !ctx.Done())
      setConnection(StateOffline, got.error().Text());
    return got.error();
  }
  setConnection(StateOnline, "");
  struct Contact {
    Agent* a;
    ~Contact() { a->publishServiceStatus(true); }
  } contact{this};
  if (!got->Changed || !got->Config) return {};

  auto cfg = std::make_shared<api::Config>(std::move(*got->Config));
  std::vector<notice::Notice> refusals = vetting::vetConfig(*cfg_, cfg.get(), s.account.ID, Log);
  {
    std::lock_guard lock(mu_);
    refusals_ = std::move(refusals);
    remote_ = cfg;
    etag_ = got->ETag;
    configAt_ = Now();
    if (s.realtimeOn && !sameRealtime(cfg->Realtime, s.realtimeOpts)) restartRealtimeLocked(s);
  }
  cfg_->SetConfigETag(s.account.Tarnel, s.account.Tenant, got->ETag);
  if (Error err = cfg_->Save()) Log.Debug("config: the ETag could not be saved", {{"error", err}});

  apply(ctx, s, *cfg);

  if (cfg->Fleet && !cfg->Fleet->ReadNow.empty()) fleetKick()->Send();
  fixOrdersKick()->Send();
  opsKick()->Send();
  Log.Info("config applied", {{"version", cfg->ConfigVersion},
                              {"channels", static_cast<int64_t>(cfg->Channels.size())},
                              {"folders", static_cast<int64_t>(cfg->WatchedFolders.size())}});
  changed();
  return {};
}

void Agent::apply(const Context&, Session& s, const api::Config& cfg) {
  s.uploader->SetLimits(cfg.Limits.MaxUploadBytes, cfg.Limits.ChunkBytes);
  if (cfg.Device.Paused || PausedLocally()) {
    s.uploader->Pause();
  } else {
    s.uploader->Resume();
  }

  std::set<std::string> wanted;
  for (const api::Folder& f : cfg.WatchedFolders) {
    wanted.insert(f.UUID);
    WatchFolder rec = watchFolder(s.account.ID, f);
    std::shared_ptr<FolderWatcher> running;
    {
      std::lock_guard lock(mu_);
      if (auto it = s.watchers.find(f.UUID); it != s.watchers.end()) running = it->second;
    }
    if (running) {
      running->Update(rec);
      continue;
    }
    std::shared_ptr<FolderWatcher> w = (NewWatcher ? NewWatcher : WatcherFactory(FolderWatcherOf))(
        WatcherParams{.Store = store_.get(), .Log = Log, .Folder = rec, .OnQueued = [this, &s] {
                        s.uploader->Kick();
                        changed();
                      }});
    if (!w) continue;
    auto [wctx, wcancel] = WithCancel(s.ctx());
    {
      std::lock_guard lock(mu_);
      if (s.watchers.contains(f.UUID)) {
        wcancel();
        continue;
      }
      s.watchers[f.UUID] = w;
      s.cancels[f.UUID] = wcancel;
    }
    s.tasks().Go([w, wctx = wctx](const Context&) { w->Run(wctx); });
  }

  std::vector<CancelFunc> stops;
  {
    std::lock_guard lock(mu_);
    for (auto it = s.watchers.begin(); it != s.watchers.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      if (auto c = s.cancels.find(it->first); c != s.cancels.end()) {
        stops.push_back(c->second);
        s.cancels.erase(c);
      }
      it = s.watchers.erase(it);
    }
  }
  for (auto& stop : stops) stop();

  syncPrinterQueues();
}

void Agent::stopWatchers(Session& s) {
  std::map<std::string, CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    cancels.swap(s.cancels);
    s.watchers.clear();
  }
  for (auto& [uuid, cancel] : cancels) cancel();
}

Duration Agent::heartbeatEvery() const {
  std::lock_guard lock(mu_);
  if (remote_ && remote_->Limits.HeartbeatSeconds > 0)
    return std::chrono::seconds(remote_->Limits.HeartbeatSeconds);
  return Timing.DefaultHeartbeat;
}

void Agent::syncJobs(const Context& ctx, Session& s) {
  const std::string key = "jobs_since:" + s.account.ID;
  std::optional<SysTime> since;
  if (Result<std::string> cursor = store_->GetMeta(key); cursor && !cursor->empty()) {
    if (Result<SysTime> t = timeutil::ParseRFC3339(*cursor)) since = *t;
  }
  Result<api::JobsReply> page = api::Jobs(ctx, s.client, since.value_or(SysTime{}));
  if (!page) return;
  for (const api::Job& job : page->Jobs)
    (void)store_->SaveJob(Mirror ? Mirror(job, s.account.ID) : MirrorJob(job, s.account.ID));
  if (!timeutil::IsZero(page->ServerTime))
    (void)store_->SetMeta(key, timeutil::FormatRFC3339(page->ServerTime));
  changed();
}

void Agent::housekeeping(Session& s) {
  (void)store_->Prune(Timing.PruneAge);
  std::vector<std::shared_ptr<FolderWatcher>> watchers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [uuid, w] : s.watchers) watchers.push_back(w);
  }
  for (const auto& w : watchers) {
    Result<int64_t> n = w->PurgeSent(Now());
    if (n && *n > 0) Log.Info("purged sent files", {{"folder", w->Folder().Name}, {"count", *n}});
  }
}

}  // namespace tarnel::agent
