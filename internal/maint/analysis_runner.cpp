// The printing analysis's runs: the targets offered, one run at a time in the
// background with its progress in the view, its report when it is done.
#include <algorithm>

#include "internal/maint/analysis.hpp"
#include "internal/maint/analysis_parts.hpp"

namespace tarnel::maint {

using namespace std::chrono_literals;

namespace {

// The cast matters: passing a negative char to std::tolower is undefined, and the bytes of
// accented letters can be negative.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- the analysis -----------------------------------------------------------

Analysis::Analysis(Options opt) : opt_(std::move(opt)) {}

// Cancels the current run, then destroys the group with mu_ released: a run locks mu_ to store its
// progress and result, so it could not end while the destructor held it.
Analysis::~Analysis() {
  std::unique_ptr<TaskGroup> runs;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    runs = std::move(runs_);
  }
  runs.reset();
}

SysTime Analysis::now() const {
  return opt_.Time ? opt_.Time->Now() : SystemClock().Now();
}

void Analysis::changed() const {
  if (opt_.Changed) opt_.Changed();
}

void Analysis::report(api::Finding f) const {
  if (opt_.Findings) opt_.Findings->Report(std::move(f));
}

// Uses the last scan when it has queues and reads them afresh only when it is empty. Without a
// State the list is empty.
std::vector<AnalysisTarget> Analysis::AnalysisTargets(const Context& ctx) {
  std::vector<print::QueueHealth> queues =
      opt_.State ? opt_.State->lastScan() : std::vector<print::QueueHealth>{};
  if (queues.empty() && opt_.State) {
    // A failed read offers nothing; the window shows an empty list.
    if (auto r = opt_.State->readQueues(ctx)) queues = std::move(*r);
  }
  std::vector<AnalysisTarget> out;
  for (const print::QueueHealth& q : queues) {
    if (analysable(q)) out.push_back({.Name = q.Name, .Label = q.Name});
  }
  std::stable_sort(out.begin(), out.end(), [](const AnalysisTarget& a, const AnalysisTarget& b) {
    return lower(a.Label) < lower(b.Label);
  });
  return out;
}

void Analysis::StartAnalysis(const std::string& target) {
  uint64_t seq = 0;
  Context runCtx;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Cancelling does not wait: the old run may go on for a while beside the new one, and the
    // sequence number below makes its results void.
    if (cancel_) cancel_();
    // The group is missing before the first run and while Wait holds it.
    if (!runs_) runs_ = std::make_unique<TaskGroup>();
    CancelContext c = WithTimeout(runs_->ctx(), 2min);
    runCtx = c.ctx;
    cancel = c.cancel;
    cancel_ = c.cancel;
    seq = ++seq_;
    view_.State = "running";
    view_.Target = target;
    view_.Checks = pendingChecks();
    // The progress callback marks just the check after the one that ended, so the first is marked
    // here.
    view_.Checks[0].Status = "running";
    view_.At = SysTime{};
  }
  changed();
  std::lock_guard lock(mu_);
  // The task ignores the context the group hands it and uses runCtx, which adds the 2 minute limit
  // and can be cancelled for this run alone.
  runs_->Go([this, seq, runCtx, cancel, target](const Context&) {
    std::vector<AnalysisCheck> checks =
        examine(runCtx, target, true, [this, seq](int i, const AnalysisCheck& c) {
          {
            std::lock_guard lock(mu_);
            // A replaced or reset run has an old number, and its progress must not touch the view
            // of the newer one.
            if (seq_ != seq || view_.Checks.size() != 5) return;
            view_.Checks[size_t(i)] = c;
            if (i + 1 < 5) view_.Checks[size_t(i) + 1].Status = "running";
          }
          changed();
        });
    bool current = false;
    {
      std::lock_guard lock(mu_);
      if (seq_ == seq) {
        view_.Checks = checks;
        view_.State = "done";
        view_.At = now();
        current = true;
      }
    }
    // Notifying and reporting happen outside the lock, and a stale run does neither.
    if (current) {
      changed();
      reportAnalysis(target, checks);
    }
    cancel();
  });
}

// Raising the number makes a run still under way drop its result. HelpAt is left as it was.
void Analysis::ResetAnalysis() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    ++seq_;
    view_.State = "idle";
    view_.Target.clear();
    view_.Checks.clear();
    view_.At = SysTime{};
  }
  changed();
}

// Takes the group out so that it waits without holding mu_, which the runs need in order to
// finish. It goes back unless StartAnalysis made a new one meanwhile.
void Analysis::Wait() {
  std::unique_ptr<TaskGroup> runs;
  {
    std::lock_guard lock(mu_);
    runs = std::move(runs_);
  }
  if (runs) runs->Wait();
  std::lock_guard lock(mu_);
  if (!runs_) runs_ = std::move(runs);
}

AnalysisView Analysis::analysisView() {
  AnalysisView v;
  {
    std::lock_guard lock(mu_);
    v = view_;
  }
  if (v.State.empty()) v.State = "idle";
  v.Service = !opt_.Service && opt_.State && opt_.State->serviceRunsHere();
  return v;
}

void Analysis::reportAnalysis(const std::string& target, const std::vector<AnalysisCheck>& checks) const {
  report({.Key = "analysis:" + targetKey(target),
          .Type = "analysis",
          .Queue = target,
          .Severity = "info",
          .Evidence = {{"by", "person"}, {"trigger", "analysis"}, {"problems", linesValue(checks)}}});
}

}  // namespace tarnel::maint
