/*
 * Pairs the computer's print queues with the printers it has to account for, and sends the result
 * when it is news. A round starts in netQueueTick: queuesReport reads the queues, queueAddress
 * finds where each one leads, matchTarget picks the printer, and the queues are grouped by that
 * printer's serial. The finished report is reduced to a hash and compared with the record in
 * sent_, which other NetQueues objects may share, so it is read and written under its mutex. The
 * record changes only after a report was accepted.
 */
#include "internal/print/netqueue.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/print/install.hpp"
#include "internal/print/install_orders.hpp"
#include "internal/print/queues.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

namespace {

// Removes a single dot, so the fully qualified printer.lan. compares equal to printer.lan.
std::string withoutTrailingDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

bool isIP(std::string_view s) {
  return validIP(s);
}

// The host of a URL, without its port or brackets; empty when it names none.
std::string urlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Brackets come before the cut at the colon, since an IPv6 host has colons of its own:
  // [fe80::1]:631 gives fe80::1.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

std::vector<std::string> resolveWith(const Context& parent, const NameResolver& resolve,
                                     const std::string& name) {
  auto [ctx, cancel] = WithTimeout(parent, 3s);
  std::vector<std::string> got = resolve ? resolve(ctx, name) : resolveName(ctx, name);
  cancel();
  // Only IPv4 addresses count, also when written IPv6-mapped.
  std::vector<std::string> out;
  for (const std::string& a : got) {
    std::string s(strutil::TrimSpace(a));
    if (strutil::HasPrefixFold(s, "::ffff:")) s = s.substr(7);
    if (s.find(':') == std::string::npos && validIP(s)) out.push_back(s);
  }
  return out;
}

QueuePlace queueAddress(const Context& ctx, const CachedLookup& lookup, const WSDReader& wsd,
                        const QueueHealth& q) {
  // An IPP queue with a web address is placed by its URL. One whose port names no host falls
  // through to the WSD reader below, yet is still reported as ipp.
  if (q.IPPClass && strutil::HasPrefixFold(q.Port, "http")) {
    std::string host = urlHost(q.Port);
    if (!host.empty()) {
      if (isIP(host)) return {.Way = "ipp", .Address = host, .Candidates = {host}};
      return {.Way = "ipp", .Address = host, .Candidates = lookup(host)};
    }
  }
  if (q.WSD || q.IPPClass) {
    std::string found = wsd ? wsd(ctx, q.Name, q.Driver) : WSDHost(ctx, q.Name, q.Driver);
    if (found.empty()) return {};
    // The address is the port name, which is no network address; the match then rests on the
    // candidate the reader found.
    return {.Way = q.IPPClass ? "ipp" : "wsd", .Address = q.Port, .Candidates = {found}};
  }
  std::string host(strutil::TrimSpace(q.Host));
  if (host.empty()) return {};
  if (isIP(host)) return {.Way = "ip", .Address = host, .Candidates = {host}};
  return {.Way = "name", .Address = withoutTrailingDot(host), .Candidates = lookup(host)};
}

std::optional<api::QueueTarget> matchTarget(const std::vector<api::QueueTarget>& targets,
                                            const std::string& address,
                                            const std::vector<std::string>& candidates) {
  std::string addr = withoutTrailingDot(address);
  // This pass covers all targets before any address is compared, so a name match on a later target
  // beats an address match on an earlier one.
  for (const api::QueueTarget& t : targets) {
    if (!t.Name.empty() && strutil::EqualFold(addr, withoutTrailingDot(t.Name))) return t;
  }
  std::vector<std::string> seen;
  // Empty strings are kept out because a target without an IP would compare equal to one.
  if (!address.empty()) seen.push_back(address);
  for (const std::string& c : candidates) {
    if (!c.empty()) seen.push_back(c);
  }
  for (const api::QueueTarget& t : targets) {
    for (const std::string& s : seen) {
      if (s == t.IP || (!t.PreviousIP.empty() && s == t.PreviousIP)) return t;
    }
  }
  return std::nullopt;
}

NetQueues::NetQueues(Options opt)
    : opt_(std::move(opt)), sent_(opt_.Sent ? opt_.Sent : std::make_shared<SentReport>()) {}

SysTime NetQueues::now() const {
  return opt_.Time ? opt_.Time->Now() : Now();
}

void NetQueues::Kick() {
  kick_.Send();
}

void NetQueues::Run(const Context& ctx) {
  // A kick during the first wait stays pending: a second round follows the first.
  RunLoop(ctx,
          {.first = opt_.First > Duration::zero() ? opt_.First : Duration(120s),
           .every = 15min,
           .kick = &kick_,
           .kick_ends_first_delay = false},
          [&] { netQueueTick(ctx); });
}

Result<std::vector<api::QueueTargetReport>> NetQueues::queuesReport(
    const Context& ctx, const std::vector<api::QueueTarget>& targets) {
  Result<std::vector<QueueHealth>> queues = opt_.Queues ? opt_.Queues(ctx) : QueueHealths(ctx);
  // Only unreadable queues fail the report; a queue without driver details or a default entry is
  // still reported.
  if (!queues) return Fail(queues.error());
  std::map<std::string, DriverInfo> drivers =
      opt_.Drivers ? opt_.Drivers(ctx, *queues) : QueueDrivers(ctx, *queues);
  std::map<std::string, bool> defaults = opt_.Defaults ? opt_.Defaults() : std::map<std::string, bool>{};

  std::map<std::string, std::vector<std::string>> cache;
  CachedLookup lookup = [&](const std::string& host) -> std::vector<std::string> {
    // Spellings that differ in case, outer spaces or a final dot share one entry. Empty results
    // are kept too, so a name that does not resolve costs one lookup per report, not one per
    // queue.
    std::string key = strutil::ToLower(withoutTrailingDot(strutil::TrimSpace(host)));
    if (key.empty()) return {};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    std::vector<std::string> got = resolveWith(ctx, opt_.Resolve, key);
    cache[key] = got;
    return got;
  };

  std::map<std::string, std::vector<api::QueueInfo>> by_serial;
  for (const QueueHealth& q : *queues) {
    if (q.Remote || Ours(q.Name)) continue;
    QueuePlace place = queueAddress(ctx, lookup, opt_.WSD, q);
    if (place.Way.empty()) continue;
    std::optional<api::QueueTarget> target = matchTarget(targets, place.Address, place.Candidates);
    if (!target) continue;
    api::QueueInfo info;
    info.Name = q.Name;
    info.Via = place.Way;
    info.Address = place.Address;
    auto d = drivers.find(q.Name);
    info.Driver = d != drivers.end() && !d->second.Name.empty() ? d->second.Name : q.Driver;
    if (d != drivers.end()) info.DriverVersion = d->second.Version;
    auto def = defaults.find(q.Name);
    info.Default = def != defaults.end() && def->second;
    // The first condition that holds wins: a queue both offline and paused is reported as offline.
    info.State = q.Offline                                        ? "offline"
                 : q.Paused                                       ? "paused"
                 : !q.StuckJobs.empty() || !q.Undelivered.empty() ? "error"
                                                                  : "ok";
    by_serial[target->Serial].push_back(std::move(info));
  }

  std::vector<api::QueueTargetReport> out;
  for (const api::QueueTarget& t : targets) {
    api::QueueTargetReport r;
    r.Serial = t.Serial;
    // A target that no queue reaches still gets its entry, with an empty list.
    r.Queues = by_serial[t.Serial];
    // A fixed order keeps the hash the same when the system lists the same queues in another
    // order.
    std::sort(r.Queues.begin(), r.Queues.end(),
              [](const api::QueueInfo& a, const api::QueueInfo& b) { return a.Name < b.Name; });
    if (!strutil::TrimSpace(t.Name).empty()) {
      std::vector<std::string> addrs = lookup(t.Name);
      r.Resolves = t.IP.empty() ? !addrs.empty() : std::find(addrs.begin(), addrs.end(), t.IP) != addrs.end();
    }
    out.push_back(std::move(r));
  }
  return out;
}

void NetQueues::netQueueTick(const Context& ctx) {
  std::vector<api::QueueTarget> targets = opt_.Targets ? opt_.Targets() : std::vector<api::QueueTarget>{};
  if (targets.empty()) return;
  if (!opt_.Report && !opt_.Client) return;
  Result<std::vector<api::QueueTargetReport>> built = queuesReport(ctx, targets);
  if (!built) {
    opt_.Log.Warn("network and queues: the queues could not be read", {{"error", built.error().Text()}});
    return;
  }
  api::QueuesReport report{.Targets = std::move(*built)};
  std::string hash = crypto::Sha256Hex(json::DumpCompact(api::ToJson(report))).substr(0, 16);
  {
    // The lock ends with this block, so nobody sharing the record waits while the report is on the
    // network.
    std::lock_guard lock(sent_->mu);
    if (hash == sent_->hash && now() - sent_->at < 6h) return;
  }
  Error e = opt_.Report ? opt_.Report(ctx, report) : api::ReportQueues(ctx, *opt_.Client, report);
  if (e) {
    opt_.Log.Warn("network and queues: the Tarnel did not take the report", {{"error", e.Text()}});
    return;
  }
  // Reached only after acceptance. A refused report leaves the old hash and time, so the next
  // round tries again.
  std::lock_guard lock(sent_->mu);
  sent_->hash = hash;
  sent_->at = now();
}

}  // namespace tarnel::print
