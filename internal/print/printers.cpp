/*
 * Keeps the computer's printer list and capabilities cached and turns them into what a heartbeat
 * reports. The list is refreshed by its callers once it is too old, while the slower capability
 * read runs in a background task and lands in the shared state under one lock. The sharing choice,
 * from the configuration or worked out for the service, decides which queues are reported.
 * Capabilities go out only when their fingerprint differs from the last accepted one, so
 * heartbeatPrinters must be followed by heartbeatSent with the outcome.
 */
#include "internal/print/printers.hpp"

#include "internal/base/strutil.hpp"
#include "internal/config/config.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/print/capabilities.hpp"
#include "internal/print/print_file.hpp"
#include "internal/print/snmp_identity.hpp"

namespace tarnel::print {

std::string capsFingerprint(const Caps& c) {
  Caps bare = c;
  // Where and when the capabilities were read is left out, so reading the same ones again gives
  // the same fingerprint and they are not sent again.
  bare.Source.clear();
  bare.ReadAt = {};
  std::string text;
  try {
    text = bare.ToJson().dump();
  } catch (const std::exception&) {
    return "";
  }
  return crypto::Sha256Hex(text).substr(0, 16);
}

Printers::Printers(Params p) : p_(std::move(p)) {}

// The background task uses this object, so it must have ended before the members go away.
Printers::~Printers() {
  tasks_.Cancel();
  tasks_.Wait();
}

void Printers::Settle() {
  tasks_.Wait();
}

std::vector<Info> Printers::localPrinters(bool force) {
  // The lock is held through the enumeration, so callers arriving together wait for one list
  // instead of each starting their own.
  std::lock_guard lock(st_.mu);
  bool fresh = st_.localAt != SysTime{} && Now() - st_.localAt <= p_.ListAge;
  if (force || !fresh) {
    st_.local = p_.Enumerate ? p_.Enumerate() : Enumerate();
    st_.localAt = Now();
  }
  return st_.local;
}

void Printers::maybeReadCaps(bool force) {
  {
    std::lock_guard lock(st_.mu);
    bool due = force || st_.capsAt == SysTime{} || Now() - st_.capsAt > p_.CapsAge;
    // The busy flag is checked and set under one lock, so at most one read runs; even a forced
    // request is dropped while it does. A list supplied through Enumerate turns the read off.
    if (st_.capsBusy || !due || p_.Enumerate) return;
    st_.capsBusy = true;
  }
  tasks_.Go([this](const Context&) {
    std::vector<Info> read = p_.EnumerateWithCaps ? p_.EnumerateWithCaps() : EnumerateWithCaps();
    {
      std::lock_guard lock(st_.mu);
      for (const Info& q : read) {
        // A read that learned nothing about a queue keeps what was known before.
        if (q.Capabilities.Known()) st_.caps[q.Name] = q.Capabilities;
      }
      st_.capsAt = Now();
      st_.capsBusy = false;
    }
    // Called after the lock is released, so that the callback may ask this object for its state.
    if (p_.Changed) p_.Changed();
  });
}

// Empty means that the choice is not known yet, which differs from a known choice that shares
// nothing. A recorded choice wins; the remote configuration's published printers only seed the
// first one.
std::optional<SharedSet> Printers::sharedPrinters() {
  if (p_.Service) return serviceSharedPrinters();
  if (!p_.Cfg) return std::nullopt;
  std::shared_ptr<const api::Config> remote = p_.Remote ? p_.Remote() : nullptr;
  if (std::optional<SharedSet> chosen = p_.Cfg->SharedPrinters()) return chosen;
  if (!remote) return std::nullopt;
  SharedSet seed;
  for (const api::PublishedPrinter& pp : remote->Printers) seed[pp.Name] = true;
  if (p_.Cfg->SeedSharedPrinters(seed)) {
    // The choice holds in memory and is saved with the next save.
    if (Error err = p_.Cfg->Save())
      p_.Log.Debug("printers: the shared choice could not be saved", {{"error", err}});
  }
  std::optional<SharedSet> chosen = p_.Cfg->SharedPrinters();
  return chosen ? chosen : SharedSet{};
}

std::vector<notice::Notice> Printers::pinNotices() {
  std::optional<SharedSet> shared = sharedPrinters();
  if (!shared) return {};
  std::vector<Info> list = localPrinters(false);
  std::vector<notice::PinQueue> queues;
  {
    std::lock_guard lock(st_.mu);
    for (const Info& q : list) {
      Caps c = capsFor(q);
      queues.push_back({.Name = q.Name, .URI = c.URI, .Pin = c.Pin, .Secure = c.Secure});
    }
  }
  return notice::PinNotices(shared, queues);
}

SharedSet Printers::serviceSharedPrinters() {
  SharedSet recorded = p_.Cfg ? p_.Cfg->SharedPrinters().value_or(SharedSet{}) : SharedSet{};
  SharedSet out;
  for (const Info& q : localPrinters(false)) {
    auto it = recorded.find(q.Name);
    // A queue recorded as not shared is left out altogether. One without a record, such as a new
    // laser printer, is shared, while PDF, virtual and our own queues are listed as false.
    if (it != recorded.end() && !it->second) continue;
    out[q.Name] = !(Ours(q.Name) || q.Kind == "pdf" || q.Kind == "virtual");
  }
  return out;
}

// Reads st_.caps, so the caller must hold st_.mu.
Caps Printers::capsFor(const Info& q) {
  if (q.Capabilities.Known()) return q.Capabilities;
  auto it = st_.caps.find(q.Name);
  return it != st_.caps.end() ? it->second : Caps{};
}

std::optional<std::vector<api::PrinterInfo>> Printers::heartbeatPrinters() {
  std::vector<Info> list = localPrinters(false);
  maybeReadCaps(false);
  std::optional<SharedSet> shared = sharedPrinters();
  if (!shared) return std::nullopt;
  std::vector<api::PrinterInfo> out;
  // Taken only now because the calls above lock the same mutex themselves.
  std::lock_guard lock(st_.mu);
  pendingSent_.clear();
  for (const Info& q : list) {
    auto s = shared->find(q.Name);
    if (s == shared->end() || !s->second) continue;
    api::PrinterInfo rec{.Name = q.Name, .Kind = q.Kind, .Default = q.Default};
    Caps c = capsFor(q);
    if (std::optional<json::Value> m = c.Map()) {
      std::string fp = capsFingerprint(c);
      auto sent = st_.capsSent.find(q.Name);
      if (sent == st_.capsSent.end() || sent->second != fp) {
        for (auto& [k, v] : m->items()) rec.Capabilities[k] = v;
        // Only noted as pending: a heartbeat that is not accepted must send these capabilities
        // again.
        pendingSent_[q.Name] = fp;
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

void Printers::heartbeatSent(bool accepted) {
  std::lock_guard lock(st_.mu);
  if (accepted) {
    for (auto& [name, fp] : pendingSent_) st_.capsSent[name] = fp;
  }
  pendingSent_.clear();
}

Error Printers::SetPrinterShared(std::string_view name, bool shared) {
  std::string n(strutil::TrimSpace(name));
  if (n.empty()) return NewError("printer name required");
  if (!p_.Cfg) return NewError("printers: no config.json to record the choice in");
  p_.Cfg->SetPrinterShared(n, shared);
  if (Error err = p_.Cfg->Save()) return err;
  {
    std::lock_guard lock(st_.mu);
    // Forgetting the fingerprint makes the next heartbeat that lists this queue carry its
    // capabilities again.
    st_.capsSent.erase(n);
  }
  if (p_.Changed) p_.Changed();
  if (p_.KickHeartbeat) p_.KickHeartbeat();
  return {};
}

void Printers::RedetectPrinters() {
  localPrinters(true);
  maybeReadCaps(true);
  if (p_.Changed) p_.Changed();
}

void applyPrintingSettings(const config::File& cfg) {
  config::PrintingSettings ps = cfg.Printing();
  ConfigureSumatra(ps.SumatraPath);
  SNMP s = SNMPDefaults();
  if (ps.SNMP) {
    // Enabled is optional, so an explicit false counts. For the other settings an empty text or a
    // zero means not set and keeps the default.
    if (ps.SNMP->Enabled) s.Enabled = *ps.SNMP->Enabled;
    if (!ps.SNMP->Community.empty()) s.Community = ps.SNMP->Community;
    if (ps.SNMP->Port > 0) s.Port = static_cast<int>(ps.SNMP->Port);
    if (ps.SNMP->TimeoutSeconds > 0) s.TimeoutSeconds = static_cast<int>(ps.SNMP->TimeoutSeconds);
    if (ps.SNMP->Retries > 0) s.Retries = static_cast<int>(ps.SNMP->Retries);
  }
  ConfigureSNMP(s);
}

}  // namespace tarnel::print
