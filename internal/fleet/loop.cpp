/*
 * Keeps the fleet of printers up to date by sweeping the network and reading the printers at their
 * intervals. Run waits for a tick or a kick, and Tick decides under the mutex what is due, then
 * does the slow work without it. Sweeps and reads share one diagnosis: a sweep teaches it where
 * the printers are, and a read uses that to explain a failure. Readings that could not be posted
 * wait in pending_ and go out first in the next read.
 */
#include "internal/fleet/loop.hpp"

#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::fleet {

using namespace std::chrono_literals;

Config ConfigOf(const api::FleetConfig& c) {
  Config out{.Active = c.Active,
             .Ranges = c.Ranges,
             .SweepMinutes = c.SweepMinutes,
             .ReadMinutes = c.ReadMinutes,
             .Printers = {},
             .ReadNow = c.ReadNow};
  for (const auto& t : c.Printers) out.Printers.push_back({t.Serial, t.Host, t.Extra, t.Mac});
  return out;
}

// Both functions hold the client by reference, so it must outlive the Posts.
Posts ClientPosts(const api::Client& client) {
  return {.Found = [&client](const Context& c, const std::vector<Found>& f) -> Result<FoundReply> {
            auto r = api::ReportFleetFound(c, client, f);
            if (!r) return Fail(r.error());
            return FoundReply{r->Found, r->New, r->Moved};
          },
          .Readings = [&client](const Context& c, const std::vector<Reading>& r) -> Error {
            auto got = api::ReportFleetReadings(c, client, r);
            return got ? Error{} : got.error();
          }};
}

std::pair<SysTime, bool> readNowDue(std::string_view text, SysTime served) {
  text = strutil::TrimSpace(text);
  if (text.empty()) return {SysTime{}, false};
  auto t = timeutil::ParseRFC3339(text);
  if (!t) return {SysTime{}, false};
  // Strictly later, so one request is served once: with 10:00 served, 10:00 again is not due and
  // 10:05 is.
  return {*t, *t > served};
}

Fleet::Fleet(Options o) : o_(std::move(o)) {
  if (o_.Settle <= Duration::zero()) o_.Settle = 3s;
}

Fleet::~Fleet() {
  Close();
}

void Fleet::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex that driverlessFor holds when it starts a probe, so no new probe can
    // begin after the wait below.
    closed_ = true;
  }
  // The mutex is free by now: a finishing probe needs it to store its answer, and waiting with it
  // held would never end.
  probes_.Cancel();
  probes_.Wait();
}

SysTime Fleet::now() const {
  return o_.Time ? o_.Time->Now() : tarnel::Now();
}

void Fleet::Kick() {
  kick_.Send();
}

std::optional<int64_t> Fleet::FoundCount() const {
  std::lock_guard lock(mu_);
  return found_;
}

size_t Fleet::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void Fleet::Run(const Context& ctx, const Posts& posts) {
  Ticker ticker(o_.Tick);
  // The first round does not wait for the first tick.
  Tick(ctx, posts);
  for (;;) {
    switch (WaitAny(ctx, &ticker, &kick_)) {
      case Wake::Done:
        return;
      case Wake::Tick:
        ticker.Advance();
        Tick(ctx, posts);
        break;
      case Wake::Kicked:
        // A burst of kicks within the settle time gives one round.
        if (!Sleep(ctx, o_.Settle)) return;
        // Takes the kick that came in during the settle time. One that comes during the round
        // itself stays and gives another.
        kick_.TryTake();
        Tick(ctx, posts);
        break;
    }
  }
}

void Fleet::Tick(const Context& ctx, const Posts& posts) {
  std::optional<fleet::Config> cfg = o_.Config ? o_.Config() : std::nullopt;
  if (!cfg || !cfg->Active) return;
  SysTime t = now();
  bool sweep_due = false, read_due = false;
  {
    std::lock_guard lock(mu_);
    auto sweep_every = std::chrono::minutes(cfg->SweepMinutes > 0 ? cfg->SweepMinutes : 360);
    auto read_every = std::chrono::minutes(cfg->ReadMinutes > 0 ? cfg->ReadMinutes : 15);
    // A zero time means never swept, or that a read asked for a new sweep.
    sweep_due = lastSweep_ == SysTime{} || t - lastSweep_ >= sweep_every;
    read_due = !cfg->Printers.empty() && (lastRead_ == SysTime{} || t - lastRead_ >= read_every);
    if (auto [at, due] = readNowDue(cfg->ReadNow, readNowServed_); due) {
      // The request counts as served even with no printers listed, so it does not fire later when
      // some are added.
      readNowServed_ = at;
      if (!cfg->Printers.empty()) read_due = true;
    }
    // Both times are noted before the work starts, so a round that fails waits a full interval and
    // is not retried at each tick.
    if (sweep_due) lastSweep_ = t;
    if (read_due) lastRead_ = t;
  }
  // The sweep goes first, so that a read in the same round is diagnosed with the addresses just
  // found.
  if (sweep_due) sweep(ctx, posts, *cfg);
  if (read_due) read(ctx, posts, *cfg);
}

void Fleet::sweep(const Context& ctx, const Posts& posts, const Config& cfg) {
  std::vector<Prefix> prefixes;
  for (const auto& r : cfg.Ranges) {
    auto p = ParsePrefix(strutil::TrimSpace(r));
    if (!p) {
      o_.Log.Warn("fleet: a range the Tarnel sent is not a network", {{"range", r}});
      continue;
    }
    prefixes.push_back(*p);
  }
  // Reached when no ranges were sent and also when none of them could be parsed.
  if (prefixes.empty()) {
    prefixes = o_.LocalPrefixes ? o_.LocalPrefixes() : LocalPrefixes();
    if (prefixes.empty()) {
      o_.Log.Warn("fleet: this computer is on no private network to sweep");
      return;
    }
  }
  DiscoverOptions opt;
  opt.Settings = o_.SNMP ? o_.SNMP() : Settings{};
  auto [sctx, cancel] = WithTimeout(ctx, o_.SweepDeadline);
  DiscoverResult res = o_.Discover ? o_.Discover(sctx, prefixes, opt) : Discover(sctx, prefixes, opt);
  cancel();
  if (res.err && !ctx.Done()) {
    o_.Log.Warn("fleet: the sweep failed", {{"error", res.err}});
    return;
  }
  // When the session ended during the sweep, the post fails at once with the
  // ended context and is handled like any refused post.
  auto reply = posts.Found ? posts.Found(ctx, res.found)
                           : Result<FoundReply>(Fail(ctx.Err() ? ctx.Err() : ErrCanceled));
  if (!reply) {
    postFailed("found", reply.error());
    return;
  }
  o_.Log.Info("fleet: sweep sent", {{"found", reply->Found}, {"new", reply->New}, {"moved", reply->Moved}});
  // Only a sweep that was accepted counts towards missing printers; a failed or refused one has
  // returned above.
  diag_.rememberSweep(cfg.Printers, res.found, now(), [this](const Finding& f) {
    if (o_.ReportFinding) o_.ReportFinding(f);
  });
  {
    std::lock_guard lock(mu_);
    found_ = int64_t(res.found.size());
  }
  if (o_.SweepAccepted) o_.SweepAccepted();
}

void Fleet::read(const Context& ctx, const Posts& posts, const Config& cfg) {
  Settings s = o_.SNMP ? o_.SNMP() : Settings{};
  bool want_sweep = false;
  std::vector<Reading> round;
  auto report = [this](const Finding& f) {
    if (o_.ReportFinding) o_.ReportFinding(f);
  };
  for (const auto& t : cfg.Printers) {
    if (ctx.Done()) return;  // nothing of this round is kept or posted
    std::string host(strutil::TrimSpace(t.Host));
    if (host.empty()) {
      // A printer without an address cannot be read, but a sweep may find where it is.
      want_sweep = true;
      continue;
    }
    ReadOptions ro;
    ro.Settings = s;
    ro.Extra = t.Extra;
    auto r = o_.Read ? o_.Read(ctx, t.Host, ro) : Read(ctx, t.Host, ro);
    // Called for good reads too, since they set the last good time and can show another printer's
    // serial.
    diag_.diagnoseRead(ctx, r ? Error{} : r.error(), t, r ? *r : Reading{}, now(), o_.Neighbour, report);
    if (!r) continue;
    r->Driverless = driverlessFor(*r);
    // Another serial at this address means the printer has probably moved. An unknown serial on
    // either side proves nothing.
    if (!t.Serial.empty() && !r->Serial.empty() && !sameSerial(t.Serial, r->Serial)) want_sweep = true;
    round.push_back(std::move(*r));
  }
  std::vector<Reading> send;
  {
    std::lock_guard lock(mu_);
    // Taken only now, so a round cut short above leaves the older readings in place. They go ahead
    // of the new ones.
    send = std::move(pending_);
    pending_.clear();
    for (auto& r : round) send.push_back(std::move(r));
    // Makes the next tick sweep, whatever the interval says.
    if (want_sweep) lastSweep_ = SysTime{};
  }
  for (size_t i = 0; i < send.size(); i += kBatch) {
    std::vector<Reading> batch(send.begin() + long(i),
                               send.begin() + long(std::min(send.size(), i + kBatch)));
    Error err = posts.Readings ? posts.Readings(ctx, batch) : (ctx.Err() ? ctx.Err() : ErrCanceled);
    if (err) {
      postFailed("readings", err);
      // The batches before i were accepted and must not be sent twice; this one and the rest are
      // kept.
      keepPending(std::vector<Reading>(send.begin() + long(i), send.end()));
      return;
    }
  }
}

void Fleet::keepPending(std::vector<Reading> readings) {
  // The oldest readings are at the front and are the ones dropped. The list replaces pending_,
  // which read has already emptied.
  if (readings.size() > kMaxPending) readings.erase(readings.begin(), readings.end() - long(kMaxPending));
  std::lock_guard lock(mu_);
  pending_ = std::move(readings);
}

void Fleet::postFailed(const char* what, const Error& err) {
  // A lost connection is passed on through its own callback and gives no warning in the log.
  if (o_.IsDisconnected && o_.IsDisconnected(err)) {
    if (o_.Disconnected) o_.Disconnected();
    return;
  }
  o_.Log.Warn(std::string("fleet: the Tarnel did not take the ") + what, {{"error", err}});
}

std::optional<bool> Fleet::driverlessFor(const Reading& r) {
  std::string key = r.Serial.empty() ? r.Host : r.Serial;
  std::lock_guard lock(mu_);
  // A copy of what is known before any new probe, so the caller never waits: a fresh answer shows
  // in a later reading.
  DriverlessSeen seen = driverless_[key];
  if (o_.Probe && !closed_ && !probing_[key] && now() >= seen.due) {
    probing_[key] = true;
    std::string host = r.Host;
    // The probe belongs to the Fleet's own task group, not to the session:
    // Close cancels and joins it, so it never outlives the Fleet.
    probes_.Go([this, key, host](const Context& group) {
      auto [pctx, cancel] = WithTimeout(group, 30s);
      std::optional<bool> answer = o_.Probe(pctx, host);
      cancel();
      std::lock_guard lock(mu_);
      probing_[key] = false;
      DriverlessSeen& s = driverless_[key];
      if (answer) {
        s.value = answer;
        s.due = now() + 24h;
      } else {
        // Without an answer the earlier value stays, and the next try comes after an hour instead
        // of a day.
        s.due = now() + 1h;
      }
    });
  }
  return seen.value;
}

}  // namespace tarnel::fleet
