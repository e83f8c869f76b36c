// What the window asks of the agent on the person's behalf: pairing and
// unpairing, switching accounts, the local pause, the update on offer,
// sending one file, the history and the files not yet sent. Every change the
// account loop must act on is signalled by waking it, never by acting on the
// session directly; no lock is held across a call to the Tarnel, the secret
// store or a save of config.json.
#include "internal/agent/agent.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/api/proxy.hpp"
#include "internal/base/strutil.hpp"
#include "internal/history/activity.hpp"
#include "internal/history/item.hpp"
#include "internal/sysinfo/sysinfo.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::agent {

Result<api::Pairing> Agent::Connect(const Context& ctx, const std::string& code, const std::string& tarnel,
                                    const std::string& device_name) {
  std::string name = device_name;
  if (name.empty()) name = sysinfo::Hostname();
  if (name.empty()) name = "Equipo";

  config::Pinned pinned = config::PinnedTarnel(tarnel, config::BuiltInTarnel());
  if (pinned.Ignored)
    log_.Warn("connect: tarnel address ignored", {{"given", tarnel}, {"using", pinned.Address}});

  api::Client client = api::New(pinned.Address, {api::WithLogger(log_), api::WithProxy(cfg_->Proxy())});
  sysinfo::DeviceInfo device =
      sysinfo::Device(cfg_->DeviceUUID(), name, opt_.Service ? "service" : "session");
  Result<api::Pairing> paired = api::Connect(ctx, client, code, device);
  if (!paired) return paired;

  config::Account account{.Tarnel = pinned.Address,
                          .Tenant = paired->Tenant.UUID,
                          .TenantName = paired->Tenant.Name,
                          .UserID = paired->User.ID,
                          .UserName = paired->User.Name,
                          .UserEmail = paired->User.Email,
                          .DeviceName = paired->Device.Name};
  account.ID = config::AccountID(account.Tarnel, account.Tenant);

  // The token first: an account must never be saved as active without one,
  // which would leave the next start disconnected and the working account
  // deactivated. Whatever fails below puts the accounts and the token back.
  const std::vector<config::Account> before = cfg_->Accounts();
  Result<std::string> old_token = secrets_->Get(ctx, account.ID);
  if (Error err = secrets_->Set(ctx, account.ID, paired->Token))
    return Fail(Errorf("the token could not be stored: %w", err));
  cfg_->Upsert(account);
  if (Error err = cfg_->Save()) {
    std::optional<std::string> active;
    const config::Account* existed = nullptr;
    for (const config::Account& a : before) {
      if (a.Active) active = a.ID;
      if (a.ID == account.ID) existed = &a;
    }
    if (existed) {
      cfg_->Upsert(*existed);
    } else {
      cfg_->Remove(account.ID);
    }
    if (active && !cfg_->SetActive(*active))
      log_.Warn("connect: the previous active account could not be restored", {{"account", *active}});
    // The previous token where there was one; none where there was none.
    Error restored =
        old_token ? secrets_->Set(ctx, account.ID, *old_token) : secrets_->Delete(ctx, account.ID);
    if (restored) log_.Warn("connect: the previous token could not be put back", {{"error", restored}});
    return Fail(err);
  }

  // In a person's session: start with the session, unless already settled.
  EnsureAutostart();
  state_.SetConnection(StateOffline, "");
  Wake();
  return paired;
}

Error Agent::Disconnect(const Context& ctx) {
  std::optional<config::Account> active = cfg_->Active();
  if (!active) return {};
  std::shared_ptr<Session> s = CurrentSession();
  if (s) {
    if (Error err = api::Disconnect(ctx, s->client); err && !Is(err, api::ErrDisconnected))
      log_.Warn("disconnect on the Tarnel failed; forgetting locally anyway", {{"error", err}});
  }
  {
    // Not under the caller's deadline, which a slow Tarnel may have used up:
    // the token must go with the account.
    auto [local, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    if (Error err = secrets_->Delete(local, active->ID))
      log_.Debug("disconnect: the token could not be deleted", {{"error", err}});
    cancel();
  }
  cfg_->Remove(active->ID);
  Error saved = cfg_->Save();
  // Forgotten here whether or not the file could be saved: the session of
  // the removed account must stop sending now.
  {
    std::lock_guard lock(mu_);
    state_.Forget();
  }
  Wake();
  changed();
  return saved;
}

Error Agent::SwitchAccount(const std::string& id) {
  if (!cfg_->SetActive(id)) return NewError("no such account");
  if (Error err = cfg_->Save()) return err;
  {
    std::lock_guard lock(mu_);
    state_.Forget();
  }
  Wake();
  return {};
}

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

std::shared_ptr<const api::Client> Agent::Client() const {
  std::shared_ptr<Session> s = CurrentSession();
  if (!s) return nullptr;
  // Shares the session's life: the client stays valid while it is held.
  return std::shared_ptr<const api::Client>(s, &s->client);
}

}  // namespace tarnel::agent
