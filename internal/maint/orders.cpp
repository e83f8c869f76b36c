// The loops over the Tarnel's orders: repoints (every session) and fix
// orders (the service only).
#include <algorithm>

#include "internal/fleet/diagnose.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/print/helper_result.hpp"
#include "internal/print/repoint.hpp"

namespace tarnel::maint {

using namespace std::chrono_literals;

namespace {

// Strips blanks, tabs and line ends from both ends and keeps inner ones: "  AB 1\r\n" has b = 2
// and e = 5, so four characters, "AB 1", are copied. Input of nothing but blanks gives an empty
// string.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// ---- repoints ---------------------------------------------------------------

Repoints::Repoints(Options opt)
    : opt_(std::move(opt)),
      attempts_(opt_.Attempts ? opt_.Attempts : std::make_shared<print::OrderMarks>()) {}

// The first pass comes at once, later ones after each full Sleep; the loop ends when Sleep returns
// false. A zero or negative Every becomes five minutes, so the loop cannot spin.
void Repoints::Run(const Context& ctx) {
  const Duration every = opt_.Every > Duration{0} ? opt_.Every : Duration(5min);
  Tick(ctx);
  while (Sleep(ctx, every)) Tick(ctx);
}

void Repoints::Tick(const Context& ctx) {
  std::vector<api::Repoint> orders = opt_.Wanted ? opt_.Wanted() : std::vector<api::Repoint>{};
  if (orders.empty()) return;
  // A person's process lacks the rights to move a queue; where a service runs
  // it carries the orders out, so the person is not asked for them.
  if (!opt_.Service && opt_.ServiceHere && opt_.ServiceHere()) return;
  bool moved = false;
  for (const api::Repoint& r : orders) {
    if (ctx.Done()) return;
    // The mark belongs to the queue and its target together, so an order for the same queue to
    // another address does not wait for the first one's six hours.
    const std::string key = r.Queue + "\u2192" + r.To;
    {
      // Looking up and setting the mark happen under one lock, so two loops sharing the marks
      // cannot both take an order. The lock is released before the slow network read.
      std::lock_guard lock(attempts_->mu);
      const SysTime t = opt_.Time ? opt_.Time->Now() : SystemClock().Now();
      // The mark is set before the outcome is known, so skipped, declined and failed attempts wait
      // six hours too: a second pass after 5h passes over the order, one after 6h01 tries it.
      if (auto it = attempts_->at.find(key); it != attempts_->at.end() && t - it->second < 6h) continue;
      attempts_->at[key] = t;
    }
    CancelContext c = WithTimeout(ctx, 15s);
    const fleet::Settings s = opt_.SNMP ? opt_.SNMP() : fleet::Settings{};
    Result<api::FleetReading> read =
        opt_.Read ? opt_.Read(c.ctx, r.To, s) : fleet::Read(c.ctx, r.To, readOptions(s));
    c.cancel();
    // The queue moves only if the device at the new address proves to be the ordered printer. A
    // blank serial is turned away first, so a match never rests on one.
    if (!read || trimmed(read->Serial).empty() || !fleet::sameSerial(read->Serial, r.Serial)) {
      opt_.Log.Info(
          "repoint: the printer does not answer here with its serial; queue left alone",
          {{"queue", r.Queue}, {"to", r.To}, {"error", read ? std::string() : read.error().Text()}});
      reportMoved(r, "skipped", std::string(kRepointSkippedText));
      continue;
    }
    // Move gets the outer context, since the 15 second one covered only the read and is already
    // cancelled.
    Error err = opt_.Move ? opt_.Move(ctx, r) : print::Repoint(r.Queue, r.From, r.To);
    if (!err) {
      opt_.Log.Info("repoint: queue moved to the printer's new address",
                    {{"queue", r.Queue}, {"from", r.From}, {"to", r.To}});
      reportMoved(r, "done", "");
      moved = true;
    } else if (Is(err, print::ErrQueueMoved)) {
      // Already off the old port: the order counts as done, but moved stays false because nothing
      // changed here.
      reportMoved(r, "done", "");
    } else if (Is(err, print::ErrAdminDeclined)) {
      // The person said no to the prompt: the move waits for them.
      reportMoved(r, "waiting_user", err.Text());
    } else {
      opt_.Log.Warn("repoint: could not move the queue",
                    {{"queue", r.Queue}, {"to", r.To}, {"error", err.Text()}});
      reportMoved(r, "failed", err.Text());
    }
  }
  // One capability read serves all the queues moved in this pass.
  if (moved && opt_.ReadCaps) opt_.ReadCaps();
}

void Repoints::reportMoved(const api::Repoint& r, const std::string& status, const std::string& error) const {
  if (!opt_.Findings) return;
  opt_.Findings->Report({.Key = movedKey(r.Serial, r.Queue),
                         .Type = "printer_moved",
                         .Serial = r.Serial,
                         .IP = r.To,
                         .Queue = r.Queue,
                         .Severity = status == "failed" ? "warning" : "info",
                         .Evidence = {{"queue", r.Queue}, {"from", r.From}, {"to", r.To}},
                         .Action = api::FindingAction{.Kind = "repoint", .Status = status, .Error = error}});
}

// ---- fix orders -------------------------------------------------------------

FixOrders::FixOrders(Options opt)
    : opt_(std::move(opt)), handled_(opt_.Handled ? opt_.Handled : std::make_shared<print::OrderMarks>()) {}

SysTime FixOrders::now() const {
  return opt_.Time ? opt_.Time->Now() : SystemClock().Now();
}

// Waits for the interval or a kick, whichever comes first, and checks for the end of the context
// before another pass.
void FixOrders::Run(const Context& ctx) {
  if (!opt_.Service) return;
  const Duration every = opt_.Every > Duration{0} ? opt_.Every : Duration(60s);
  for (;;) {
    Tick(ctx);
    kick_.WaitUntil(ctx, std::chrono::steady_clock::now() + every);
    if (ctx.Done()) return;
  }
}

void FixOrders::Tick(const Context& ctx) {
  if (!opt_.Report) return;
  const std::vector<api::FixOrder> orders = opt_.Wanted ? opt_.Wanted() : std::vector<api::FixOrder>{};
  for (const api::FixOrder& o : orders) {
    if (ctx.Done()) return;
    {
      std::lock_guard lock(handled_->mu);
      const SysTime t = now();
      // Dropping marks older than an hour keeps the map small and lets an order that is still
      // wanted be served again.
      std::erase_if(handled_->at, [&](const auto& e) { return t - e.second > 1h; });
      if (handled_->at.contains(o.UUID)) continue;
      handled_->at[o.UUID] = t;
    }
    auto [status, error] = serveFixOrder(ctx, o);
    opt_.Log.Info("analysis: a person's fix", {{"key", o.Key}, {"status", status}, {"error", error}});
    if (Error err = opt_.Report(ctx, o.UUID, status, error)) {
      opt_.Log.Warn("analysis: the Tarnel did not take the fix's result", {{"error", err.Text()}});
      // An answer cut off by the session's end may well have reached the
      // Tarnel already: the fix was made here, and the next session must not
      // make it and answer it again. Only a refusal while running is retried.
      if (!ctx.Done()) {
        std::lock_guard lock(handled_->mu);
        // Without its mark the order is examined and served afresh on the next pass, not after an
        // hour.
        handled_->at.erase(o.UUID);
      }
    }
  }
}

// Examines the queue anew and repairs only what is wrong now. An order whose key no longer turns
// up, or turns up without a fix to apply, is answered "gone".
std::pair<std::string, std::string> FixOrders::serveFixOrder(const Context& ctx, const api::FixOrder& o) {
  if (!opt_.Analyser) return {"gone", ""};
  // The two minutes are shared by the examination and the repair.
  CancelContext c = WithTimeout(ctx, 2min);
  const std::vector<AnalysisCheck> checks = opt_.Analyser->examine(c.ctx, o.Queue, false, nullptr);
  for (const AnalysisCheck& check : checks) {
    for (const AnalysisProblem& p : check.Problems) {
      if (p.Key != o.Key || p.Kind != "fix" || !p.Fix) continue;
      Error err = opt_.Analyser->fixHere(c.ctx, true, p);
      c.cancel();
      if (err) return {"failed", err.Text()};
      return {"done", ""};
    }
  }
  c.cancel();
  return {"gone", ""};
}

}  // namespace tarnel::maint
