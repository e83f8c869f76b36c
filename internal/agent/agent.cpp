#include "internal/agent/agent.hpp"

#include "internal/base/strutil.hpp"

namespace tarnel::agent {

const std::set<std::string, std::less<>>& QueueFindingTypes() {
  static const std::set<std::string, std::less<>> types = {
      "queue_stopped", "queue_offline", "job_stuck", "job_undelivered", "wsd_port", "duplicate_queue"};
  return types;
}

const std::set<std::string, std::less<>>& PanelMethods() {
  static const std::set<std::string, std::less<>> methods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  return methods;
}

std::shared_ptr<Kick> LoopState::Get() {
  std::lock_guard lock(mu);
  if (!kick) kick = std::make_shared<Kick>();
  return kick;
}

Result<std::unique_ptr<Agent>> Agent::New(const std::filesystem::path& dir, bool service,
                                          std::optional<Logger> log) {
  std::unique_ptr<Agent> a(new Agent());
  a->Dir = dir;
  a->Service = service;
  a->Log = log ? *log : Logger::Stderr(Level::Info);

  Result<std::shared_ptr<config::File>> file = config::Load(dir);
  if (!file) return Fail(file.error());
  a->cfg_ = *file;
  notice::SetLanguage(a->cfg_->Language());

  Result<std::unique_ptr<history::Store>> store = history::Store::Open((dir / "agent.db").string());
  if (!store) return Fail(store.error());
  a->store_ = std::move(*store);

  a->Secrets = config::DefaultSecrets(dir, service);

  a->connection_ = a->cfg_->Active() ? StateOffline : StateNotPaired;
  a->realtimeState_ = RealtimeDisconnected;
  return a;
}

Agent::~Agent() {
  runTasks_.reset();
}

void Agent::Run(const Context& ctx) {
  applyPrintingSettings();
  ensureAutostart();
  ensureSendTo();
  publishServiceStatus(false);
  runTasks_ = std::make_unique<TaskGroup>(ctx);
  runTasks_->Go([this](const Context& c) { runSelfUpdate(c); });

  while (!ctx.Done()) {
    std::optional<config::Account> active = cfg_->Active();
    if (!active) {
      setConnection(StateNotPaired, "");
      publishServiceStatus(false);
      wake_.Wait(ctx);
      continue;
    }
    Result<std::string> token = Secrets->Get(ctx, active->ID);
    if (!token) {
      if (ctx.Done()) break;
      if (Is(token.error(), config::ErrNoToken)) {
        setConnection(StateDisconnected, TextNoToken);
        wake_.Wait(ctx);
      } else {
        // The store may not be ready yet (at boot, say): try again later
        // rather than asking the person to pair again.
        Log.Warn("the secret store could not be read", {{"error", token.error()}});
        setConnection(StateOffline, token.error().Text());
        wake_.WaitUntil(ctx, std::chrono::steady_clock::now() + Timing.SecretRetry);
      }
      continue;
    }
    runAccount(ctx, *active, *token);
  }
  runTasks_.reset();
}

void Agent::runAccount(const Context& ctx, const config::Account& account, const std::string& token) {
  auto [session_ctx, cancel] = WithCancel(ctx);
  std::shared_ptr<Session> s = startSession(session_ctx, token, account);
  {
    // Whichever comes first: the session's end, a wake, the host's end.
    auto [wait_ctx, stop_waiting] = WithCancel(ctx);
    DoneHook hook = s->DoneSignal().OnDone(stop_waiting);
    wake_.Wait(wait_ctx);
    hook.Release();
    stop_waiting();
  }
  cancel();
  s->WaitDone();
  if (s->thread_.joinable()) s->thread_.join();
  std::lock_guard lock(mu_);
  if (session_ == s) session_.reset();
}

void Agent::Wake() {
  wake_.Send();
}

Error Agent::Close() {
  runTasks_.reset();
  if (!store_) return {};
  return store_->Close();
}

std::shared_ptr<Session> Agent::currentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

bool Agent::isCurrent(const Session& s) const {
  std::lock_guard lock(mu_);
  return session_.get() == &s;
}

void Agent::Refresh() {
  if (std::shared_ptr<Session> s = currentSession()) s->KickRefresh();
}

void Agent::KickHeartbeat() {
  if (std::shared_ptr<Session> s = currentSession()) s->KickBeat();
}

Agent::ConnectionView Agent::Connection() const {
  std::lock_guard lock(mu_);
  return {connection_, lastError_};
}

std::string Agent::RealtimeState() const {
  std::lock_guard lock(mu_);
  return realtimeState_;
}

bool Agent::PausedLocally() const {
  std::lock_guard lock(mu_);
  return pausedLocal_;
}

std::shared_ptr<const api::Config> Agent::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

std::string Agent::ETag() const {
  std::lock_guard lock(mu_);
  return etag_;
}

void Agent::setConnection(std::string_view state, std::string_view error) {
  bool differs = false;
  {
    std::lock_guard lock(mu_);
    differs = connection_ != state || lastError_ != error;
    connection_ = state;
    lastError_ = error;
  }
  if (differs) changed();
}

void Agent::changed() const {
  if (OnChange) OnChange();
}

void Agent::emit(const std::string& kind, const std::any& payload) const {
  if (OnEvent) OnEvent(kind, payload);
}

std::vector<notice::Notice> Agent::notices() const {
  std::vector<notice::Notice> out;
  {
    std::lock_guard lock(mu_);
    out = refusals_;
  }
  for (auto& n : printingNotices()) out.push_back(std::move(n));
  for (auto& n : selfUpdateNotices()) out.push_back(std::move(n));
  return out;
}

void Agent::featureLoop(const Context& ctx, std::string_view name, const LoopOptions& opt) {
  Log.Debug("loop started", {{"loop", name}});
  RunLoop(ctx, opt, [] {});
}

}  // namespace tarnel::agent
