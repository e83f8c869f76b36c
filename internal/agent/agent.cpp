/*
 * Keeps the computer connected for its active account, one session at a time. New loads the
 * configuration and the store, Run loops over account, token and session until its context ends,
 * and Close comes after Run. Pairing, an account switch and a refused token all act on the loop
 * through wake_: the running session is cancelled and joined, then account and token are read
 * afresh. mu_ guards session_ and own_, which other threads read through CurrentSession and
 * notices.
 */
#include "internal/agent/agent.hpp"

#include "internal/agent/features.hpp"
#include "internal/agent/service_status.hpp"
#include "internal/api/proxy.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/config/secrets.hpp"
#include "internal/platform/process.hpp"

namespace tarnel::agent {

// Members are built in the header's order, not by need of the callbacks: the lambdas given to
// accounts_ use state_, mu_ and wake_, and SweepReported uses status_, which is set only in the
// body. None of them may be called before the constructor has finished. shared_ takes raw pointers
// from accounts_ and state_, so it has to stay declared after both.
Agent::Agent(const std::filesystem::path& dir, Options opt, std::shared_ptr<config::File> cfg,
             std::unique_ptr<history::Store> store)
    : opt_(std::move(opt)),
      log_(opt_.Log ? *opt_.Log : Logger::Stderr(Level::Info)),
      cfg_(std::move(cfg)),
      store_(std::move(store)),
      accounts_(std::make_unique<agent::Accounts>(agent::Accounts::Options{
          .Log = log_,
          .Service = opt_.Service,
          .Cfg = cfg_.get(),
          .Secrets = opt_.Secrets ? opt_.Secrets : config::DefaultSecrets(dir, opt_.Service),
          .Current = [this] { return CurrentSession(); },
          .Paired =
              [this] {
                // In a person's session: start with the session, unless already settled.
                EnsureAutostart(*cfg_, log_, opt_.Service);
                // Set before the wake, so the view leaves "not paired" at once and not only when
                // the loop has connected.
                state_.SetConnection(StateOffline, "");
                Wake();
              },
          .Switched =
              [this] {
                {
                  // The lock ends with this block, before Wake, because the woken loop takes mu_
                  // itself when it replaces the session.
                  std::lock_guard lock(mu_);
                  state_.Forget();
                }
                Wake();
              },
          .Changed = [this] { changed(); }})),
      state_(cfg_->Active() ? StateOffline : StateNotPaired, [this] { changed(); }),
      shared_(std::make_unique<AgentFeatures>(AgentFeatures::Params{
          .Log = log_,
          .Service = opt_.Service,
          .Cfg = cfg_.get(),
          .Secrets = accounts_->Secrets().get(),
          .Store = store_.get(),
          .Held = &state_,
          .ActiveAccount =
              [this] {
                std::optional<config::Account> a = cfg_->Active();
                return a ? a->ID : std::string();
              },
          .Current = [this] { return CurrentSession(); },
          .Enumerate = opt_.Enumerate,
          .Changed = [this] { changed(); },
          .Emit = [this](const std::string& kind, const std::any& payload) { emit(kind, payload); },
          .KickHeartbeat = [this] { kickHeartbeat(); },
          .Registrar = opt_.PrinterRegistrar,
          .OtherPrinters = opt_.OtherPrinters,
          .SweepReported = [this](int64_t found) { status_->SweepReported(found); },
          .StatusDir = opt_.StatusDir,
          .Elevate = opt_.Elevate,
          .EditInUse = opt_.EditInUse,
          .EditOpen = opt_.EditOpen,
          .EditConfirm = opt_.EditConfirm})) {
  // Failing to find the executable does not stop the agent: the status then carries an empty path.
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  status_ = std::make_unique<ServiceStatus>(
      ServiceStatus::Options{.Service = opt_.Service,
                             .Folder = fsutil::FromUtf8(opt_.StatusDir),
                             .Log = log_,
                             .Base =
                                 [this] {
                                   // Built anew at each call from the configuration and the held
                                   // state. With no active account, Paired and the names keep
                                   // their defaults.
                                   svcstatus::Status s;
                                   if (std::optional<config::Account> a = cfg_->Active()) {
                                     s.Paired = true;
                                     s.Workspace = a->TenantName;
                                     s.DeviceName = a->DeviceName;
                                   }
                                   s.Paused = state_.PausedLocally();
                                   if (std::shared_ptr<const api::Config> remote = state_.Remote()) {
                                     // Either side can pause: a local pause of false with a remote
                                     // one of true gives true, and the remote side cannot lift a
                                     // local pause.
                                     s.Paused = s.Paused || remote->Device.Paused;
                                     // Two flags tell three cases apart: an active fleet sets only
                                     // WatchesNetwork, an inactive one only NetworkStandby, and a
                                     // configuration without a fleet record leaves both as they
                                     // were.
                                     if (remote->Fleet) {
                                       s.WatchesNetwork = remote->Fleet->Active;
                                       s.NetworkStandby = !remote->Fleet->Active;
                                     }
                                   }
                                   return s;
                                 },
                             .Version = std::string(api::kProgramVersion),
                             .Exe = exe ? exe->string() : std::string()});
}

// Either load failing returns its error and no agent is made. The logger is copied out of opt
// first, because opt is moved into the agent at the end; the constructor is private, hence the
// plain new.
Result<std::unique_ptr<Agent>> Agent::New(const std::filesystem::path& dir, Options opt) {
  const Logger log = opt.Log ? *opt.Log : Logger::Stderr(Level::Info);
  Result<std::shared_ptr<config::File>> file = config::LoadReplacingDamaged(dir, log);
  if (!file) return Fail(file.error());
  notice::SetLanguage((*file)->Language());
  Result<std::unique_ptr<history::Store>> store =
      history::Store::OpenReplacingDamaged(fsutil::ToUtf8(dir / "agent.db"), log);
  if (!store) return Fail(store.error());
  return std::unique_ptr<Agent>(new Agent(dir, std::move(opt), *file, std::move(*store)));
}

// Tasks run on raw pointers to the features in own_, and those features were given shared_, so the
// three go in that order. Member order alone would destroy status_ first, while tasks holding its
// pointer might still run. After a finished Run the first two steps find nothing left.
Agent::~Agent() {
  runTasks_.reset();
  own_.clear();
  shared_.reset();
}

void Agent::Run(const Context& ctx) {
  print::applyPrintingSettings(*cfg_);
  EnsureAutostart(*cfg_, log_, opt_.Service);
  EnsureSendTo(*cfg_, log_, opt_.Service);
  runTasks_ = std::make_unique<TaskGroup>(ctx);
  {
    FeatureParams fp{
        .Log = log_,
        .Service = opt_.Service,
        .Cfg = cfg_.get(),
        .Secrets = accounts_->Secrets(),
        .Store = store_.get(),
        .HeartbeatEvery = [this] { return state_.HeartbeatEvery(opt_.Timing.DefaultHeartbeat); },
        .Changed = [this] { changed(); },
        .Emit = [this](const std::string& kind, const std::any& payload) { emit(kind, payload); },
        .Printers = shared_->SharedPrinters(),
        .Shared = shared_.get(),
        .Status = status_.get()};
    // Held while the features are made, since notices may read own_ from another thread. A factory
    // must therefore not call anything that takes mu_ on this thread, such as CurrentSession.
    std::lock_guard lock(mu_);
    for (const NamedFeature& f : OwnFeatures()) {
      auto own = opt_.Features.find(f.Name);
      // An entry in the options replaces the built-in feature of the same name, and an entry
      // holding an empty function switches that feature off. A factory can also decline by
      // returning null.
      const FeatureFactory& factory = own != opt_.Features.end() ? own->second : f.Make;
      if (!factory) continue;
      std::unique_ptr<Feature> made = factory(fp);
      if (!made) continue;
      // The task keeps a raw pointer. It stays valid when own_ grows, since the vector moves the
      // owning pointers and not the features.
      runTasks_->Go([f = made.get()](const Context& c) { f->Run(c); });
      own_.push_back(std::move(made));
    }
  }

  status_->Publish(false);
  while (!ctx.Done()) {
    // A wake sent while the last session was ending is answered by the next
    // one, whose account and token are read after it: a burst of wakes
    // restarts the session once, however the ending and the burst interleave.
    wake_.TryTake();
    std::optional<config::Account> active = cfg_->Active();
    if (!active) {
      state_.SetConnection(StateNotPaired, "");
      status_->Publish(false);
      // No deadline: without an account only a wake, such as the one after pairing, or the end of
      // ctx can change anything.
      wake_.Wait(ctx);
      continue;
    }
    Result<std::string> token = accounts_->Token(ctx, active->ID);
    if (!token) {
      // The end of ctx can itself make the token read fail; leaving here keeps a shutdown from
      // being shown as a lost connection.
      if (ctx.Done()) break;
      // A missing token waits for a wake alone, since trying again would find the same gap. A
      // refused token and an unreadable store are tried again after SecretRetry, or sooner if a
      // wake comes; they differ in the state shown, disconnected against offline.
      if (Is(token.error(), config::ErrNoToken)) {
        state_.SetConnection(StateDisconnected, TextNoToken);
        wake_.Wait(ctx);
      } else if (Is(token.error(), ErrTokenRefused)) {
        state_.SetConnection(StateDisconnected, TextDisconnected);
        wake_.WaitUntil(ctx, std::chrono::steady_clock::now() + opt_.Timing.SecretRetry);
      } else {
        // The store may not be ready yet (at boot, say): try again later
        // rather than asking the person to pair again.
        log_.Warn("the secret store could not be read", {{"error", token.error()}});
        state_.SetConnection(StateOffline, token.error().Text());
        wake_.WaitUntil(ctx, std::chrono::steady_clock::now() + opt_.Timing.SecretRetry);
      }
      continue;
    }
    runAccount(ctx, *active, *token);
  }
  // The tasks end before own_ is cleared, as they run on its features. This happens outside the
  // lock, because a task that is finishing may still call something that needs mu_.
  runTasks_.reset();
  shared_->Settle();
  std::lock_guard lock(mu_);
  own_.clear();
}

// Runs one session from start to join and returns only then, so the next pass of the loop cannot
// overlap it.
void Agent::runAccount(const Context& ctx, const config::Account& account, const std::string& token) {
  // A child context lets a wake end this session without ending Run.
  auto [session_ctx, cancel] = WithCancel(ctx);
  api::Client client = api::New(account.Tarnel, {api::WithSession(account.Tenant, token),
                                                 api::WithLogger(log_), api::WithProxy(cfg_->Proxy())});
  SessionHost host{.Log = log_,
                   .Opt = &opt_,
                   .Cfg = cfg_.get(),
                   .Secrets = accounts_->Secrets(),
                   .Store = store_.get(),
                   .Held = &state_,
                   .Changed = [this] { changed(); },
                   .Emit = [this](const std::string& kind, const std::any& payload) { emit(kind, payload); },
                   .Disconnected = [this](Session& s) { refused(s); },
                   .Notices =
                       [this] {
                         // Unlike notices(), this leaves out the refusals in state_ and the
                         // session's own notices.
                         std::vector<notice::Notice> out;
                         {
                           std::lock_guard lock(mu_);
                           for (const auto& f : own_) {
                             for (auto& n : f->Notices()) out.push_back(std::move(n));
                           }
                         }
                         for (auto& n : pinNotices()) out.push_back(std::move(n));
                         return out;
                       },
                   .Shared = shared_.get(),
                   .Status = status_.get()};
  auto s = std::make_shared<Session>(session_ctx, account, std::move(client), std::move(host));
  {
    // Current before it runs, so that a refusal of its very first pull is
    // taken as the running session's.
    std::lock_guard lock(mu_);
    session_ = s;
  }
  s->Start();
  {
    // Whichever comes first: the session's end, a wake, the host's end.
    auto [wait_ctx, stop_waiting] = WithCancel(ctx);
    // The hook turns the session's end into the end of wait_ctx, so one wait covers all three
    // cases. It is released before stop_waiting goes out of scope.
    DoneHook hook = s->DoneSignal().OnDone(stop_waiting);
    wake_.Wait(wait_ctx);
    hook.Release();
    stop_waiting();
  }
  // After a wake the session is still running, so the cancel has to come before the two waits or
  // they would have nothing to wait for.
  cancel();
  s->WaitDone();
  s->Join();
  std::lock_guard lock(mu_);
  // Cleared only after the join, so a refusal reported while the session winds down still counts
  // as the current one's. CurrentSession can thus hand out a session that is already ending.
  if (session_ == s) session_.reset();
}

void Agent::Wake() {
  wake_.Send();
}

// The tasks go before the store closes, because their features hold a raw pointer to it.
Error Agent::Close() {
  runTasks_.reset();
  if (!store_) return {};
  return store_->Close();
}

// The copy keeps the session alive after the lock is gone, even if the loop replaces it meanwhile.
std::shared_ptr<Session> Agent::CurrentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

bool Agent::isCurrent(const Session& s) const {
  std::lock_guard lock(mu_);
  return session_.get() == &s;
}

// Without a running session the request is dropped, not kept for the next one; kickHeartbeat does
// the same.
void Agent::Refresh() {
  if (std::shared_ptr<Session> s = CurrentSession()) s->KickRefresh();
}

void Agent::kickHeartbeat() {
  if (std::shared_ptr<Session> s = CurrentSession()) s->KickBeat();
}

// Whether s is current is asked once, at the start, so every step below acts on the same answer. A
// session already replaced only has its token dropped and the refusal logged: the state, the event
// and the wake belong to the current one.
void Agent::refused(Session& s) {
  bool current = isCurrent(s);
  if (current) state_.SetConnection(StateDisconnected, TextDisconnected);
  // Only the token that was refused goes: a session that has been replaced
  // must not take the token of a pairing made since.
  accounts_->Refused(s.account.ID, s.client.Token);
  log_.Warn("the Tarnel refused this computer's token", {{"account", s.account.ID}});
  if (!current) return;
  emit("disconnected");
  // Only a signal: the session is the caller here, so cancelling and joining it is left to the
  // loop.
  Wake();
}

void Agent::changed() const {
  if (opt_.OnChange) opt_.OnChange();
}

// Runs the host's hook on the calling thread. The payload's type depends on kind, and
// "disconnected" carries an empty one.
void Agent::emit(const std::string& kind, const std::any& payload) const {
  if (opt_.OnEvent) opt_.OnEvent(kind, payload);
}

// CurrentSession takes and frees mu_ before the block below locks it again; nesting the two would
// deadlock, as the mutex is not recursive.
std::vector<notice::Notice> Agent::notices() const {
  std::vector<notice::Notice> out = state_.Refusals();
  if (std::shared_ptr<Session> s = CurrentSession()) {
    for (auto& n : s->Notices()) out.push_back(std::move(n));
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& f : own_) {
      for (auto& n : f->Notices()) out.push_back(std::move(n));
    }
  }
  for (auto& n : pinNotices()) out.push_back(std::move(n));
  return out;
}

std::vector<notice::Notice> Agent::pinNotices() const {
  // Not under the main lock: the queue list may be read again.
  return shared_ ? shared_->Printers().pinNotices() : std::vector<notice::Notice>{};
}

}  // namespace tarnel::agent
