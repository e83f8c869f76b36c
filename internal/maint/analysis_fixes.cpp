// The person's answers to an analysis: a problem fixed (through the service
// when one runs here, else here) and a request for help, each reported.
#include "internal/base/timeutil.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/maint/analysis_parts.hpp"

namespace tarnel::maint {

using namespace std::chrono_literals;

// Used for both outcomes: a set error gives the status failed with its text, no error gives done.
// A repoint also carries its old and new address.
void Analysis::reportAnalysisFix(const Error& err, const AnalysisProblem& p) const {
  api::Finding f{.Key = p.Key,
                 .Type = p.Type,
                 .Serial = p.Serial,
                 .Queue = p.Queue,
                 .Severity = "warning",
                 .Evidence = {{"queue", p.Queue}, {"by", "person"}, {"trigger", "analysis"}}};
  const print::FixSpec spec = p.Fix.value_or(print::FixSpec{});
  if (spec.Action == "repoint") {
    f.IP = spec.To;
    f.Evidence["from"] = spec.From;
    f.Evidence["to"] = spec.To;
  }
  f.Action = api::FindingAction{
      .Kind = spec.Action, .Status = err ? "failed" : "done", .Error = err ? err.Text() : std::string()};
  report(std::move(f));
}

// Changes the problem under the lock and returns a copy, which the caller can use while a new run
// replaces the view. An unknown key gives no value.
std::optional<AnalysisProblem> Analysis::markProblem(const std::string& key, const std::string& state,
                                                     const std::string& error, std::string* target) {
  std::optional<AnalysisProblem> found;
  {
    std::lock_guard lock(mu_);
    // Read under the same lock as the problem, so both belong to the same run.
    if (target) *target = view_.Target;
    for (AnalysisCheck& c : view_.Checks) {
      for (AnalysisProblem& p : c.Problems) {
        if (found || p.Key != key) continue;
        p.State = state;
        p.Error = error;
        found = p;
      }
    }
  }
  // Called after the lock is released, since a listener that reads the view under mu_ would
  // otherwise block.
  changed();
  return found;
}

// An empty error means success only when handled is true; with handled false it means the caller
// must make the fix itself.
Error Analysis::fixThroughService(const Context& ctx, const AnalysisProblem& p, bool* handled) {
  *handled = false;
  if (opt_.Service || !opt_.State || !opt_.State->serviceRunsHere()) return {};
  if (!opt_.RequestFix || !opt_.FixStatus) return {};
  Result<api::FixReply> reply = opt_.RequestFix(ctx, {.Key = p.Key, .Type = p.Type, .Queue = p.Queue});
  if (!reply) {
    opt_.Log.Warn("analysis: the service could not be asked; fixing here",
                  {{"key", p.Key}, {"error", reply.error().Text()}});
    return {};
  }
  if (reply->Via != "service" || !reply->Fix) return {};
  *handled = true;
  const std::string uuid = reply->Fix->UUID;
  const Duration poll = opt_.Poll > Duration{0} ? opt_.Poll : Duration(1500ms);
  // A steady clock keeps the 3 minutes true when the computer's time is changed.
  const SteadyTime until = std::chrono::steady_clock::now() + 3min;
  while (std::chrono::steady_clock::now() < until) {
    if (!Sleep(ctx, poll)) return ctx.Err();
    Result<api::FixOrderStatus> st = opt_.FixStatus(ctx, uuid);
    // One failed status read is not a failed fix; the next poll asks again.
    if (!st) continue;
    // An order that is gone ends the wait without an error, just like done.
    if (st->Status == "done" || st->Status == "gone") return {};
    if (st->Status == "failed")
      return NewError(st->Error.empty() ? std::string(kServiceFailedText) : st->Error);
    if (st->Status == "expired") return NewError(std::string(kServiceExpiredText));
  }
  // Handled stays true, so ResolveProblem doesn't start a second repair here while the service may
  // still be at work.
  return NewError(std::string(kServiceLateText));
}

Error Analysis::fixHere(const Context& ctx, bool asked, const AnalysisProblem& p) {
  const print::FixSpec spec = p.Fix.value_or(print::FixSpec{});
  Error err;
  // The serial is checked before anything is changed, and a mismatch skips the repair.
  if (spec.Action == "repoint" && !p.Serial.empty()) err = checkSerialAt(ctx, spec.To, p.Serial);
  if (!err) {
    if (opt_.State)
      err = opt_.State->repair(ctx, spec);
    else
      err = opt_.Service ? print::FixQueue(ctx, spec) : NewError("no repair engine");
  }
  // Comes before the early return so that failures are reported too.
  reportAnalysisFix(err, p);
  if (err) return err;
  if (opt_.State) {
    opt_.State->recordFix(now(), p.Type, p.Queue, !asked);
    opt_.State->kick().Send();
  }
  return {};
}

// Marks the problem running, tries the service, falls back to a repair here, and records the
// outcome under the same key.
Error Analysis::ResolveProblem(const Context& ctx, const std::string& key) {
  std::string target;
  std::optional<AnalysisProblem> p = markProblem(key, "running", "", &target);
  if (!p) return NewError(std::string(kNotInAnalysisText));
  if (p->Kind != "fix" || !p->Fix) {
    // Takes back the running mark, as nothing will be done.
    markProblem(key, "", "", nullptr);
    return NewError(std::string(kNotFixableText));
  }
  bool handled = false;
  Error err = fixThroughService(ctx, *p, &handled);
  if (!handled) err = fixHere(ctx, true, *p);
  if (err) {
    markProblem(key, "failed", err.Text(), nullptr);
    return err;
  }
  markProblem(key, "done", "", nullptr);
  // A new run over the same target shows whether the problem has really gone.
  StartAnalysis(target);
  return {};
}

Error Analysis::AskForHelp() {
  std::string target;
  json::Value lines;
  SysTime at{};
  {
    std::lock_guard lock(mu_);
    // Before a finished run there are no lines to send, so the view is left untouched.
    if (view_.State != "done") return NewError(std::string(kAnalyseFirstText));
    // Lines, time and target are taken under one lock so that they describe the same run.
    lines = linesValue(view_.Checks);
    at = now();
    view_.HelpAt = at;
    target = view_.Target;
  }
  // Sent outside the lock. The time goes out in whole seconds, so 10:00:05.9 becomes 10:00:05,
  // while HelpAt keeps the fraction.
  report({.Key = "help_requested:" + targetKey(target),
          .Type = "help_requested",
          .Queue = target,
          .Severity = "warning",
          .Evidence = {{"by", "person"},
                       {"trigger", "analysis"},
                       {"problems", lines},
                       {"asked_at", timeutil::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(at))}}});
  changed();
  return {};
}

}  // namespace tarnel::maint
