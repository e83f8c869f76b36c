// The operations of File on the contents in memory. Each takes the lock for
// its whole run and hands out copies.
#include <algorithm>

#include "internal/config/config.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::config {

namespace {

using Lock = std::lock_guard<std::mutex>;

}  // namespace

const Account* File::findLocked(std::string_view tarnel, std::string_view tenant) const {
  if (!d_.Accounts) return nullptr;
  std::string t = NormaliseTarnel(tarnel);
  for (const Account& a : *d_.Accounts) {
    if (a.Tarnel == t && a.Tenant == tenant) return &a;
  }
  return nullptr;
}

std::vector<Account> File::Accounts() const {
  Lock l(mu_);
  // An absent list and an empty one look the same to the caller here; Data() keeps them apart.
  return d_.Accounts.value_or(std::vector<Account>{});
}

std::optional<Account> File::Active() const {
  Lock l(mu_);
  if (d_.Accounts) {
    for (const Account& a : *d_.Accounts) {
      // The first marked account wins, which settles a file where several are marked active.
      if (a.Active) return a;
    }
  }
  return std::nullopt;
}

std::optional<Account> File::Find(std::string_view tarnel, std::string_view tenant) const {
  Lock l(mu_);
  if (const Account* a = findLocked(tarnel, tenant)) return *a;
  return std::nullopt;
}

// Adds the account or replaces the one with the same address and tenant, and makes it the active
// one. The change stays in memory until a save.
Account File::Upsert(Account a) {
  Lock l(mu_);
  a.Tarnel = NormaliseTarnel(a.Tarnel);
  if (a.ID.empty()) a.ID = AccountID(a.Tarnel, a.Tenant);
  a.Active = true;
  if (!d_.Accounts) d_.Accounts.emplace();
  // Every stored flag is cleared before the new account goes in, so exactly one is active
  // afterwards.
  for (Account& stored : *d_.Accounts) stored.Active = false;
  if (a.ConnectedAt == SysTime{}) a.ConnectedAt = Now();
  if (Account* stored = findLocked(a.Tarnel, a.Tenant)) {
    // The flag describes what happened to the stored pairing, so it outlives the replacement. The
    // other fields come from the caller: an empty ConfigETag wipes the stored one.
    a.FoldersAdopted = stored->FoldersAdopted;
    *stored = a;
  } else {
    // A pairing made here needs no adoption of the Tarnel's folders.
    a.FoldersAdopted = true;
    d_.Accounts->push_back(a);
  }
  return a;
}

void File::Remove(std::string_view id) {
  Lock l(mu_);
  if (!d_.Accounts) return;
  std::vector<Account>& all = *d_.Accounts;
  // Remembers whether the active account goes, since only then does another have to take over.
  // With a, b, c and b active, removing b activates a, while removing c leaves b as it is.
  bool dropped_active = false;
  std::vector<Account> kept;
  for (Account& a : all) {
    if (a.ID == id) {
      dropped_active = dropped_active || a.Active;
    } else {
      kept.push_back(std::move(a));
    }
  }
  if (dropped_active && !kept.empty()) kept.front().Active = true;
  // The loop has moved the survivors out of the old list, so they must go back even when no id
  // matched. The list stays present when it ends up empty.
  all = std::move(kept);
}

bool File::SetActive(std::string_view id) {
  Lock l(mu_);
  if (!d_.Accounts) return false;
  auto& all = *d_.Accounts;
  // An unknown id is refused before any flag is touched; otherwise the next loop would leave no
  // account active.
  if (std::ranges::none_of(all, [&](const Account& a) { return a.ID == id; })) return false;
  for (Account& a : all) a.Active = a.ID == id;
  return true;
}

void File::SetConfigETag(std::string_view tarnel, std::string_view tenant, std::string_view etag) {
  Lock l(mu_);
  if (Account* a = findLocked(tarnel, tenant)) a->ConfigETag = etag;
}

std::string File::DeviceUUID() const {
  Lock l(mu_);
  return d_.DeviceUUID;
}

std::string File::Language() const {
  Lock l(mu_);
  return d_.Language;
}

void File::SetLanguage(std::string_view language) {
  Lock l(mu_);
  d_.Language = language;
}

std::string File::Proxy() const {
  Lock l(mu_);
  return d_.Proxy;
}

PrinterSettings File::Printer() const {
  Lock l(mu_);
  return d_.Printer;
}

// fn runs with the lock held, and std::mutex is not recursive, so fn must not call back into this
// File. It should also be brief, as other callers wait for it.
void File::UpdatePrinter(const std::function<void(PrinterSettings&)>& fn) {
  Lock l(mu_);
  fn(d_.Printer);
}

// Makes the token on first use and saves it at once. A failed save comes back beside a usable
// token, which stays in memory for later calls; only a failure of the random source gives an empty
// value.
Made<std::string> File::PrinterToken() {
  Lock l(mu_);
  if (!d_.Printer.Token.empty()) return {d_.Printer.Token, {}};
  Result<std::string> raw = crypto::RandomBytes(16);
  if (!raw) return {"", raw.error()};
  d_.Printer.Token = crypto::Base64RawURLEncode(*raw);
  return {d_.Printer.Token, saveLocked()};
}

PrintingSettings File::Printing() const {
  Lock l(mu_);
  return d_.Printing;
}

void File::SetPrinting(PrintingSettings p) {
  Lock l(mu_);
  d_.Printing = std::move(p);
}

bool File::AutostartDecided() const {
  Lock l(mu_);
  return d_.AutostartDecided;
}

void File::SetAutostartDecided(bool v) {
  Lock l(mu_);
  d_.AutostartDecided = v;
}

bool File::SendToInstalled() const {
  Lock l(mu_);
  return d_.SendToInstalled;
}

void File::SetSendToInstalled(bool v) {
  Lock l(mu_);
  d_.SendToInstalled = v;
}

std::optional<std::map<std::string, bool>> File::SharedPrinters() const {
  Lock l(mu_);
  // No value means nothing was decided yet; an empty map means that no printer is shared.
  if (!d_.SharedPrintersSet) return std::nullopt;
  return d_.SharedPrinters;
}

bool File::SeedSharedPrinters(const std::map<std::string, bool>& printers) {
  Lock l(mu_);
  if (d_.SharedPrintersSet) return false;
  d_.SharedPrinters.clear();
  for (const auto& [name, shared] : printers) {
    // Only shared printers are stored: {HP: true, PDF: false} leaves just HP. Even an empty result
    // counts as decided, so a second call returns false.
    if (shared) d_.SharedPrinters[name] = true;
  }
  d_.SharedPrintersSet = true;
  return true;
}

void File::SetPrinterShared(std::string_view queue, bool shared) {
  Lock l(mu_);
  // Unsharing is a decision too, so it also blocks a later seeding.
  d_.SharedPrintersSet = true;
  std::string name(queue);
  if (shared) {
    d_.SharedPrinters[name] = true;
  } else {
    d_.SharedPrinters.erase(name);
  }
}

Made<std::string> File::IPCKey() {
  Lock l(mu_);
  if (!d_.InstanceKey.empty()) {
    Result<std::string> key = crypto::Base64Decode(d_.InstanceKey);
    // A stored key counts only if it decodes to exactly 32 bytes. Anything else falls through and
    // is overwritten by a new key.
    if (key && key->size() == 32) return {*key, {}};
  }
  Result<std::string> raw = crypto::RandomBytes(32);
  if (!raw) return {"", raw.error()};
  d_.InstanceKey = crypto::Base64Encode(*raw);
  // The caller gets the raw bytes while the file holds their Base64 form.
  return {*raw, saveLocked()};
}

std::vector<config::DataConnection> File::DataConnectionList() const {
  Lock l(mu_);
  return d_.DataConnections;
}

std::optional<config::DataConnection> File::DataConnection(std::string_view id) const {
  Lock l(mu_);
  for (const auto& c : d_.DataConnections) {
    if (c.ID == id) return c;
  }
  return std::nullopt;
}

void File::UpsertDataConnection(config::DataConnection c) {
  Lock l(mu_);
  for (auto& stored : d_.DataConnections) {
    if (stored.ID == c.ID) {
      // Replacing in place keeps the connection's position in the list.
      stored = std::move(c);
      return;
    }
  }
  d_.DataConnections.push_back(std::move(c));
}

void File::RemoveDataConnection(std::string_view id) {
  Lock l(mu_);
  std::erase_if(d_.DataConnections, [&](const config::DataConnection& c) { return c.ID == id; });
}

std::vector<LocalFolder> File::FolderList() const {
  Lock l(mu_);
  return d_.Folders;
}

FileData File::Data() const {
  Lock l(mu_);
  // The copy is complete, with the printer token and the instance key in it.
  return d_;
}

}  // namespace tarnel::config
