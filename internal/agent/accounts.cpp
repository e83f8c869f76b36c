#include "internal/agent/accounts.hpp"

#include <chrono>

#include "internal/agent/session.hpp"
#include "internal/api/api.hpp"
#include "internal/api/proxy.hpp"
#include "internal/config/secrets.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace tarnel::agent {

Accounts::Accounts(Options o) : o_(std::move(o)) {}

std::optional<config::Account> Accounts::Active() const {
  return o_.Cfg->Active();
}

std::vector<config::Account> Accounts::List() const {
  return o_.Cfg->Accounts();
}

std::shared_ptr<Session> Accounts::current() const {
  return o_.Current ? o_.Current() : nullptr;
}

Result<api::Pairing> Accounts::Connect(const Context& ctx, const std::string& code, const std::string& tarnel,
                                       const std::string& device_name) {
  std::string name = device_name;
  if (name.empty()) name = sysinfo::Hostname();
  if (name.empty()) name = "Equipo";

  config::Pinned pinned = config::PinnedTarnel(tarnel, config::BuiltInTarnel());
  if (pinned.Ignored)
    o_.Log.Warn("connect: tarnel address ignored", {{"given", tarnel}, {"using", pinned.Address}});

  config::File& cfg = *o_.Cfg;
  api::Client client = api::New(pinned.Address, {api::WithLogger(o_.Log), api::WithProxy(cfg.Proxy())});
  sysinfo::DeviceInfo device = sysinfo::Device(cfg.DeviceUUID(), name, o_.Service ? "service" : "session");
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
  const std::vector<config::Account> before = cfg.Accounts();
  Result<std::string> old_token = o_.Secrets->Get(ctx, account.ID);
  if (Error err = o_.Secrets->Set(ctx, account.ID, paired->Token))
    return Fail(Errorf("the token could not be stored: %w", err));
  cfg.Upsert(account);
  if (Error err = cfg.Save()) {
    std::optional<std::string> active;
    const config::Account* existed = nullptr;
    for (const config::Account& a : before) {
      if (a.Active) active = a.ID;
      if (a.ID == account.ID) existed = &a;
    }
    if (existed) {
      cfg.Upsert(*existed);
    } else {
      cfg.Remove(account.ID);
    }
    if (active && !cfg.SetActive(*active))
      o_.Log.Warn("connect: the previous active account could not be restored", {{"account", *active}});
    // The previous token where there was one; none where there was none.
    Error restored =
        old_token ? o_.Secrets->Set(ctx, account.ID, *old_token) : o_.Secrets->Delete(ctx, account.ID);
    if (restored) o_.Log.Warn("connect: the previous token could not be put back", {{"error", restored}});
    return Fail(err);
  }
  if (o_.Paired) o_.Paired();
  return paired;
}

Error Accounts::Disconnect(const Context& ctx) {
  std::optional<config::Account> active = o_.Cfg->Active();
  if (!active) return {};
  if (std::shared_ptr<Session> s = current()) {
    if (Error err = api::Disconnect(ctx, s->client); err && !Is(err, api::ErrDisconnected))
      o_.Log.Warn("disconnect on the Tarnel failed; forgetting locally anyway", {{"error", err}});
  }
  {
    // Not under the caller's deadline, which a slow Tarnel may have used up:
    // the token must go with the account.
    auto [local, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    if (Error err = o_.Secrets->Delete(local, active->ID))
      o_.Log.Debug("disconnect: the token could not be deleted", {{"error", err}});
    cancel();
  }
  o_.Cfg->Remove(active->ID);
  Error saved = o_.Cfg->Save();
  // Forgotten here whether or not the file could be saved: the session of
  // the removed account must stop sending now.
  if (o_.Switched) o_.Switched();
  if (o_.Changed) o_.Changed();
  return saved;
}

Error Accounts::Switch(const std::string& id) {
  if (!o_.Cfg->SetActive(id)) return NewError("no such account");
  if (Error err = o_.Cfg->Save()) return err;
  if (o_.Switched) o_.Switched();
  return {};
}

Result<std::string> Accounts::Token(const Context& ctx, const std::string& account_id) {
  Result<std::string> token = o_.Secrets->Get(ctx, account_id);
  if (!token) return token;
  {
    std::lock_guard lock(mu_);
    auto it = refused_.find(account_id);
    if (it == refused_.end()) return token;
    if (it->second != *token) {
      // Paired again since: the new token is another.
      refused_.erase(it);
      return token;
    }
  }
  if (Error err = o_.Secrets->Delete(ctx, account_id)) {
    o_.Log.Warn("the refused token could not be deleted", {{"account", account_id}, {"error", err}});
    return Fail(ErrTokenRefused);
  }
  std::lock_guard lock(mu_);
  refused_.erase(account_id);
  // Gone now: the next pass finds no token.
  return Fail(ErrTokenRefused);
}

void Accounts::hold(const std::string& account_id, const std::string& token) {
  std::lock_guard lock(mu_);
  refused_[account_id] = token;
}

void Accounts::Refused(const std::string& account_id, const std::string& token) {
  // Not under the session's context, which may be ending already.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  Result<std::string> stored = o_.Secrets->Get(ctx, account_id);
  if (!stored && !Is(stored.error(), config::ErrNoToken)) {
    // Held as refused: the account loop deletes it once the store answers.
    o_.Log.Warn("the secret store could not be read", {{"error", stored.error()}});
    hold(account_id, token);
  } else if (stored && *stored == token) {
    if (Error err = o_.Secrets->Delete(ctx, account_id)) {
      // Held as refused, so that it is never sent again; the account loop
      // tries the deletion again.
      o_.Log.Warn("the refused token could not be deleted", {{"account", account_id}, {"error", err}});
      hold(account_id, token);
    }
  }
  cancel();
}

Result<std::string> Accounts::ServiceConnectCode(const Context& ctx) {
  return WithSession(current(), [&](Session& s) -> Result<std::string> {
    Result<api::ServiceCode> code = api::ServiceConnectCode(ctx, s.client);
    if (!code) return Fail(code.error());
    return code->Code;
  });
}

std::string Accounts::DeviceName() const {
  if (std::shared_ptr<Session> s = current()) return s->account.DeviceName;
  std::optional<config::Account> a = o_.Cfg->Active();
  return a ? a->DeviceName : std::string();
}

}  // namespace tarnel::agent
