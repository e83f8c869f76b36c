// The person's documents waiting in a queue whose printer does not take them:
// listed for the window, announced once, asked about after a day.
#include <algorithm>

#include "internal/base/timeutil.hpp"
#include "internal/maint/maint.hpp"

namespace tarnel::maint {

using namespace std::chrono_literals;

std::string Maintenance::sessionUser() const {
  if (!opt_.Me.empty()) return opt_.Me;
  return processUser();
}

// Rebuilds the list of held documents from the queues' state, then carries over under the lock
// what the old list knew. A service run keeps no such list.
void Maintenance::updateHeld(const std::vector<print::QueueHealth>& queues) {
  if (opt_.Service) return;
  const std::string me = sessionUser();
  const SysTime t = now();
  std::vector<HeldJobView> views;
  for (const print::QueueHealth& q : queues) {
    if (!analysable(q) || q.Undelivered.empty()) continue;
    for (const print::StuckJob& u : q.Undelivered) {
      auto job =
          std::find_if(q.Jobs.begin(), q.Jobs.end(), [&](const print::Job& j) { return j.ID == u.ID; });
      // The undelivered entry lacks the user and the document, so both come from the queue's job
      // with the same ID. Without that job, or with another person's, nothing is listed.
      if (job == q.Jobs.end() || !sameUser(job->User, me)) continue;
      views.push_back({.Key = q.Name + "#" + std::to_string(u.ID),
                       .Queue = q.Name,
                       .Label = q.Name,
                       .JobID = u.ID,
                       .Document = job->Document,
                       .Submitted = u.Submitted});
    }
  }
  std::vector<HeldJobView> announce;
  {
    std::lock_guard lock(mu_);
    for (HeldJobView& v : views) {
      auto kept = held_.kept.find(v.Key);
      // Asks from 24 hours after submission, and after KeepTrying not for another 24. Submitted
      // Monday 9:00, it asks from Tuesday 9:00; put off at 10:00, it asks again from Wednesday
      // 10:00.
      v.Ask = t - v.Submitted >= 24h && (kept == held_.kept.end() || t - kept->second >= 24h);
      for (const HeldJobView& old : held_.jobs) {
        // The new views start without a state, so a running or failed cancellation would vanish
        // from the list at each update.
        if (old.Key == v.Key && !old.State.empty()) {
          v.State = old.State;
          v.Error = old.Error;
        }
      }
      // The insertion succeeds only for a key not yet known, so a document is announced once for
      // as long as it stays listed.
      if (held_.notified.insert(v.Key).second) announce.push_back(v);
    }
    std::set<std::string> now_listed;
    for (const HeldJobView& v : views) now_listed.insert(v.Key);
    for (auto it = held_.notified.begin(); it != held_.notified.end();) {
      if (now_listed.contains(*it)) {
        ++it;
        continue;
      }
      // A key no longer listed loses its marks; should it come back, it is announced as new.
      held_.kept.erase(*it);
      it = held_.notified.erase(it);
    }
    held_.jobs = std::move(views);
  }
  // Called after the lock is released, on copies, so the callback may call back into this object.
  if (opt_.Announce) {
    for (const HeldJobView& v : announce) opt_.Announce(v);
  }
}

void Maintenance::KeepTrying(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.kept[key] = now();
    for (HeldJobView& v : held_.jobs) {
      if (v.Key == key) v.Ask = false;
    }
  }
  changed();
}

// Marks the job under the lock, cancels without it, then looks the job up again by key, since
// updateHeld may have replaced the list meanwhile. Failures are reported as findings too.
Error Maintenance::CancelHeldJob(const Context& ctx, const std::string& key) {
  HeldJobView copy;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(held_.jobs.rbegin(), held_.jobs.rend(),
                           [&](const HeldJobView& v) { return v.Key == key; });
    if (it == held_.jobs.rend()) return NewError(std::string(kNotHeldText));
    it->State = "cancelling";
    it->Error.clear();
    copy = *it;
  }
  changed();
  Error err =
      opt_.Cancel ? opt_.Cancel(ctx, copy.Queue, copy.JobID) : print::CancelJob(ctx, copy.Queue, copy.JobID);
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(held_.jobs.rbegin(), held_.jobs.rend(),
                           [&](const HeldJobView& v) { return v.Key == key; });
    if (it != held_.jobs.rend()) {
      if (err) {
        it->State = "failed";
        it->Error = err.Text();
      } else {
        // A reverse iterator's base is one element further on, so it is moved by one to erase the
        // job found and not its neighbour.
        held_.jobs.erase(std::next(it).base());
      }
    }
  }
  json::Value jobs = json::Value::array();
  jobs.push_back({{"id", copy.JobID}, {"submitted", timeutil::FormatRFC3339(copy.Submitted)}});
  api::Finding f{
      .Key = "job_undelivered:" + copy.Queue,
      .Type = "job_undelivered",
      .Queue = copy.Queue,
      .Severity = "warning",
      .Evidence = {{"queue", copy.Queue}, {"by", "person"}, {"jobs", jobs}},
      .Action = api::FindingAction{
          .Kind = "cancel_job", .Status = err ? "failed" : "done", .Error = err ? err.Text() : ""}};
  report(std::move(f));
  if (err) {
    opt_.Log.Warn("held job: could not cancel it",
                  {{"queue", copy.Queue}, {"job", copy.JobID}, {"error", err}});
  } else {
    opt_.Log.Info("held job: cancelled by the person", {{"queue", copy.Queue}, {"job", copy.JobID}});
  }
  changed();
  if (err) return err;
  // Sent only after a successful cancellation; a failure has returned above.
  kick_.Send();
  return {};
}

}  // namespace tarnel::maint
