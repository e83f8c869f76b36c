// The maintenance loop, its conditions, the rules that act on them, the
// person's repairs and the history of repairs.
#include <algorithm>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/maint/maint.hpp"
#include "internal/print/queues.hpp"

namespace tarnel::maint {

using namespace std::chrono_literals;

// The options are const from here on, so the methods read the hooks in opt_ without taking mu_.
Maintenance::Maintenance(Options opt) : opt_(std::move(opt)) {}

SysTime Maintenance::now() const {
  return opt_.Time ? opt_.Time->Now() : Now();
}

void Maintenance::changed() const {
  if (opt_.Changed) opt_.Changed();
}

void Maintenance::report(api::Finding f) const {
  if (opt_.Findings) opt_.Findings->Report(std::move(f));
}

// The service answers no before looking at the status file, so its own fresh status cannot make it
// stand down for itself.
bool Maintenance::serviceRunsHere() const {
  if (opt_.Service) return false;
  if (opt_.ServiceHere) return opt_.ServiceHere();
  return serviceStatusFresh(opt_.StatusDir, now());
}

Result<std::vector<print::QueueHealth>> Maintenance::readQueues(const Context& ctx) const {
  return opt_.Queues ? opt_.Queues(ctx) : print::QueueHealths(ctx);
}

std::string Maintenance::wsdHost(const Context& ctx, const std::string& queue,
                                 const std::string& driver) const {
  return opt_.WSDHost ? opt_.WSDHost(ctx, queue, driver) : print::WSDHost(ctx, queue, driver);
}

bool Maintenance::answers(const Context& ctx, const std::string& host) const {
  return opt_.Reach ? opt_.Reach(ctx, host) : printerAnswers(ctx, host);
}

Error Maintenance::repair(const Context& ctx, const print::FixSpec& spec) const {
  if (opt_.Service) return opt_.Fix ? opt_.Fix(ctx, spec) : print::FixQueue(ctx, spec);
  return opt_.Elevated ? opt_.Elevated(ctx, spec) : print::fixElevated(ctx, spec, opt_.Elevate);
}

// A delay or period of zero or less takes the default, 90 s or 10 min; a kick starts a round
// before the wait is over.
void Maintenance::Run(const Context& ctx) {
  RunLoop(ctx,
          {.first = opt_.FirstDelay > Duration{0} ? opt_.FirstDelay : Duration(90s),
           .every = opt_.Every > Duration{0} ? opt_.Every : Duration(10min),
           .kick = &kick_},
          [&] { Tick(ctx); });
}

void Maintenance::Tick(const Context& ctx) {
  // The session check applies only with the real queue reader. A skipped round, like a failed read
  // below, leaves the last scan, the offers and the held jobs as they were.
  if (!opt_.Queues && opt_.HasSession && !opt_.HasSession()) return;
  Result<std::vector<print::QueueHealth>> read = opt_.Queues ? opt_.Queues(ctx) : print::QueueHealths(ctx);
  if (!read) {
    opt_.Log.Warn("maintenance: the queues could not be read", {{"error", read.error()}});
    return;
  }
  std::vector<print::QueueHealth> queues = std::move(*read);
  // Sorting comes first because the held-job list and the conditions both work from the sorted
  // lists. The probes run before mu_ is taken, so a slow printer does not block the panel.
  sortHeldJobs(ctx, queues);
  updateHeld(queues);
  const bool service_here = serviceRunsHere();
  std::vector<Condition> conds = conditions(ctx, queues);
  std::set<std::string, std::less<>> keys;
  for (const Condition& c : conds) keys.insert(c.Key);
  {
    std::lock_guard lock(mu_);
    loadLocked();
    last_ = queues;
    lastScan_ = now();
    // Offers whose condition has gone are dropped, with their specs, since the two maps share
    // their keys. Snoozes and retry times stay, so a problem that goes and comes back within its
    // wait is still held off.
    std::erase_if(pending_, [&](const auto& kv) { return !keys.contains(kv.first); });
    std::erase_if(specs_, [&](const auto& kv) { return !keys.contains(kv.first); });
  }
  // Beside a running service the window only refreshes what it shows: it offers nothing, reports
  // nothing and clears no finding.
  if (service_here) {
    changed();
    return;
  }
  std::optional<api::MaintenanceConfig> rules = opt_.Rules ? opt_.Rules() : std::nullopt;
  for (const Condition& c : conds) handleCondition(ctx, api::Rule(rules, c.Kind), c);
  // The keys include conditions that a snooze or a retry wait kept silent this round, so their
  // earlier findings do not count as gone.
  if (opt_.Findings) opt_.Findings->ClearGone(keys);
  changed();
}

// Pools both job lists of a network queue and puts the whole pool on one side. With jobs 1 and 2
// stuck and 3 undelivered, a printer that answers gets 1, 2, 3 as stuck; a silent one gets all
// three as undelivered.
std::vector<print::QueueHealth>& Maintenance::sortHeldJobs(const Context& ctx,
                                                           std::vector<print::QueueHealth>& queues) {
  for (print::QueueHealth& q : queues) {
    // A queue without a host cannot be dialled and keeps the split it was read with. The next test
    // spares queues without held jobs a connection attempt.
    if (q.Host.empty() || q.Remote || print::Ours(q.Name)) continue;
    if (q.StuckJobs.empty() && q.Undelivered.empty()) continue;
    std::vector<print::StuckJob> all = q.StuckJobs;
    all.insert(all.end(), q.Undelivered.begin(), q.Undelivered.end());
    const bool answers = opt_.Reach ? opt_.Reach(ctx, q.Host) : printerAnswers(ctx, q.Host);
    if (answers) {
      q.StuckJobs = std::move(all);
      q.Undelivered.clear();
    } else {
      q.Undelivered = std::move(all);
      q.StuckJobs.clear();
    }
  }
  return queues;
}

namespace {

// Submission times are cut to the whole second, so the evidence carries no fraction.
json::Value jobsEvidence(const std::vector<print::StuckJob>& jobs) {
  json::Value list = json::Value::array();
  for (const print::StuckJob& j : jobs) {
    list.push_back(
        {{"id", j.ID},
         {"status", j.Status},
         {"submitted", timeutil::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(j.Submitted))}});
  }
  return list;
}

}  // namespace

// A queue yields at most three conditions: WSD port or offline, stuck or undelivered jobs, and
// being a copy. The lists must have been through sortHeldJobs, because the evidence reads the side
// a job is on as the printer's answer.
std::vector<Condition> Maintenance::conditions(const Context& ctx,
                                               const std::vector<print::QueueHealth>& queues) {
  const std::map<std::string, std::string> copies = print::Duplicates(queues);
  std::vector<Condition> out;
  for (const print::QueueHealth& q : queues) {
    if (q.Remote || print::Ours(q.Name)) continue;
    // The reference points into out and dies with the next emplace_back, so each caller finishes
    // its condition before adding another.
    auto add = [&](std::string kind, std::string action) -> Condition& {
      Condition& c = out.emplace_back();
      // The key is built before kind is moved away. It is the same in every round, which lets
      // offers, snoozes, retry times and findings refer to one problem.
      c.Key = kind + ":" + q.Name;
      c.Kind = std::move(kind);
      c.Queue = q;
      c.Spec = {.Action = std::move(action), .Queue = q.Name};
      c.CanFix = true;
      c.Evidence["queue"] = q.Name;
      if (!q.Host.empty()) c.Evidence["host"] = q.Host;
      if (!q.Driver.empty()) c.Evidence["driver"] = q.Driver;
      return c;
    };
    // An offline WSD queue gives only wsd_port, with the offline state as evidence, so it is not
    // offered two repairs.
    if (q.WSD) {
      const std::string host =
          opt_.WSDHost ? opt_.WSDHost(ctx, q.Name, q.Driver) : print::WSDHost(ctx, q.Name, q.Driver);
      Condition& c = add("wsd_port", "wsd_to_tcp");
      c.Spec.Host = host;
      c.CanFix = !host.empty();
      if (host.empty()) c.Why = std::string(kWSDWhy);
      c.Evidence["port"] = q.Port;
      c.Evidence["printer_ip"] = host;
      c.Evidence["offline"] = q.Offline;
    } else if (q.Offline) {
      Condition& c = add("queue_offline", "online");
      c.Evidence["status"] = q.Status;
    }
    if (!q.StuckJobs.empty()) {
      Condition& c = add("job_stuck", "clear_jobs");
      for (const print::StuckJob& j : q.StuckJobs) c.Spec.JobIDs.push_back(j.ID);
      c.Evidence["jobs"] = jobsEvidence(q.StuckJobs);
      // With a host, jobs on the stuck side mean the probe succeeded; a USB queue was never
      // probed, so the entry is left out.
      if (!q.Host.empty()) c.Evidence["printer_answers"] = true;
    } else if (!q.Undelivered.empty()) {
      Condition& c = add("job_undelivered", "");
      // The empty spec discards the action and queue that add filled in, so the finding goes out
      // with an empty action kind.
      c.Spec = {};
      c.CanFix = false;
      c.Why = std::string(kUndeliveredWhy);
      c.Evidence["jobs"] = jobsEvidence(q.Undelivered);
      c.Evidence["reason"] = q.Host.empty() ? "retrying" : "no_answer";
    }
    if (auto it = copies.find(q.Name); it != copies.end()) {
      Condition& c = add("duplicate_queue", "remove");
      c.Evidence["copy_of"] = it->second;
    }
  }
  return out;
}

void Maintenance::handleCondition(const Context& ctx, std::string_view mode, const Condition& c) {
  api::Finding f{.Key = c.Key,
                 .Type = c.Kind,
                 .IP = c.Queue.Host,
                 .Queue = c.Queue.Name,
                 .Severity = severityOf(c),
                 .Evidence = c.Evidence,
                 .ObservedAt = now()};
  // A condition without a repair is told whatever the mode, which keeps an empty spec from being
  // offered or run below. Only one with a reason carries a skipped action; a plain notify has
  // none.
  if (!c.CanFix || mode == "notify" || mode == "incident") {
    if (!c.Why.empty())
      f.Action = api::FindingAction{.Kind = c.Spec.Action, .Status = "skipped", .Error = c.Why};
    report(std::move(f));
    return;
  }
  if (!opt_.Service) {
    {
      std::lock_guard lock(mu_);
      loadLocked();
      // A snoozed condition is neither offered nor reported. The comparison is strict, so it
      // returns at exactly 24 hours.
      if (auto it = snoozed_.find(c.Key); it != snoozed_.end() && it->second > now()) return;
      // An existing offer is left alone, so a running or failed state and its error survive the
      // following rounds.
      if (!pending_.contains(c.Key)) {
        pending_[c.Key] = {.Key = c.Key,
                           .Type = c.Kind,
                           .Queue = c.Queue.Name,
                           .Detail = fixDetail(c),
                           .Admin = true,
                           .State = "waiting"};
        specs_[c.Key] = c.Spec;
      }
    }
    f.Action = api::FindingAction{.Kind = c.Spec.Action, .Status = "waiting_user"};
    report(std::move(f));
    return;
  }
  {
    std::lock_guard lock(mu_);
    loadLocked();
    if (auto it = retryAt_.find(c.Key); it != retryAt_.end() && it->second > now()) return;
    // The long wait is set before the repair, so a failure needs no further step: tried at 10:00,
    // it is next tried at 16:00. Success shortens the wait to 30 minutes.
    retryAt_[c.Key] = now() + 6h;
  }
  Error err = opt_.Fix ? opt_.Fix(ctx, c.Spec) : print::FixQueue(ctx, c.Spec);
  f.Action = api::FindingAction{.Kind = c.Spec.Action, .Status = "done"};
  if (err) {
    f.Action->Status = "failed";
    f.Action->Error = err.Text();
    opt_.Log.Warn("maintenance: the fix failed", {{"type", c.Kind}, {"queue", c.Queue.Name}, {"error", err}});
  } else {
    {
      std::lock_guard lock(mu_);
      retryAt_[c.Key] = now() + 30min;
    }
    opt_.Log.Info("maintenance: fixed", {{"type", c.Kind}, {"queue", c.Queue.Name}});
    // recordFix takes mu_ itself, and the mutex is not recursive, so the lock above has to be
    // released first.
    recordFix(now(), c.Kind, c.Queue.Name, true);
  }
  report(std::move(f));
}

// Marks the offer as running, repairs without holding mu_, then settles the offer and reports the
// outcome. The spec is copied out because a round may erase the entry meanwhile.
Error Maintenance::RunPendingFix(const Context& ctx, const std::string& key) {
  print::FixSpec spec;
  std::string type, queue;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    auto it = pending_.find(key);
    auto sp = specs_.find(key);
    if (it == pending_.end() || sp == specs_.end()) return NewError(std::string(kNotPendingText));
    // The check and the change to running share one lock, so two calls cannot both start the same
    // repair.
    if (it->second.State == "running") return NewError(std::string(kFixRunningText));
    it->second.State = "running";
    it->second.Error.clear();
    type = it->second.Type;
    queue = it->second.Queue;
    spec = sp->second;
  }
  // Called with mu_ released, since a hook that reads maintenanceView would otherwise deadlock.
  changed();
  Error err = opt_.Elevated ? opt_.Elevated(ctx, spec) : print::fixElevated(ctx, spec, opt_.Elevate);
  api::Finding f{.Key = key,
                 .Type = type,
                 .Queue = queue,
                 .Severity = "warning",
                 .Evidence = {{"queue", queue}, {"by", "person"}},
                 .Action = api::FindingAction{.Kind = spec.Action, .Status = "done"}};
  {
    std::lock_guard lock(mu_);
    if (err) {
      // The entry is looked up again because a round during the repair may have removed it; the
      // failure then shows only in the finding and the returned error.
      if (auto it = pending_.find(key); it != pending_.end()) {
        it->second.State = "failed";
        it->second.Error = err.Text();
      }
      f.Action->Status = "failed";
      f.Action->Error = err.Text();
    } else {
      pending_.erase(key);
      specs_.erase(key);
    }
  }
  if (!err) {
    recordFix(now(), type, queue, false);
    // The kick brings the next round forward, so the panel soon reflects the queues after the
    // repair.
    kick_.Send();
  }
  report(std::move(f));
  changed();
  return err;
}

void Maintenance::SnoozeFix(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    loadLocked();
    // Snoozes live in memory only, so a restart forgets them.
    snoozed_[key] = now() + 24h;
    pending_.erase(key);
    specs_.erase(key);
  }
  changed();
}

void Maintenance::recordFix(SysTime at, const std::string& type, const std::string& queue, bool automatic) {
  std::lock_guard lock(mu_);
  // The saved history has to be loaded before the first append, or the write below would replace
  // it with this one record.
  loadLocked();
  history_.push_back({.At = at, .Type = type, .Queue = queue, .Auto = automatic});
  if (history_.size() > 100) history_.erase(history_.begin(), history_.end() - 100);
  if (opt_.Dir.empty()) return;
  json::Ordered list = json::Ordered::array();
  for (const FixRecord& r : history_) list.push_back(r.ToJson());
  // A failed write keeps the record in memory; the next one writes the whole list again.
  if (Error e = fsutil::WriteFileAtomic(opt_.Dir / kHistoryFile, json::Dump(list))) {
    opt_.Log.Debug("maintenance: the history was not written", {{"error", e}});
  }
}

// The caller holds mu_. The flag is set before reading, so a missing or damaged file is tried once
// per object and not on every call.
void Maintenance::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (opt_.Dir.empty()) return;
  const std::filesystem::path path = opt_.Dir / kHistoryFile;
  Result<std::string> text = fsutil::ReadFile(path);
  if (!text) return;
  // An unreadable history counts as none, kept aside for support rather than
  // overwritten by the next fix.
  auto damaged = [&](const Error& why) {
    if (Error e = fsutil::SetDamagedAside(path, why, opt_.Log, kHistoryFile))
      opt_.Log.Warn("the fix history is damaged and stays where it is", {{"error", e}});
  };
  Result<json::Value> v = json::Parse(*text);
  if (!v) return damaged(v.error());
  if (!v->is_array()) return damaged(Errorf("not a JSON array"));
  // Records are gathered apart and taken over only when all of them parse; a single bad one leaves
  // the history empty.
  std::vector<FixRecord> records;
  for (const json::Value& x : *v) {
    Result<FixRecord> r = FixRecord::FromJson(x);
    if (!r) return damaged(r.error());
    records.push_back(*r);
  }
  history_ = std::move(records);
}

MaintenanceView Maintenance::maintenanceView() {
  MaintenanceView v;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    v.Held = held_.jobs;
    v.ScannedAt = lastScan_;
    for (const auto& [key, p] : pending_) v.Pending.push_back(p);
    const SysTime week_ago = now() - std::chrono::hours(24 * 7);
    for (const FixRecord& r : history_) {
      if (r.At > week_ago) {
        // The count covers the whole week, while the list is cut to the five newest afterwards:
        // 100 repairs show as 100 with five rows.
        ++v.FixedThisWeek;
        v.Recent.push_back(r);
      }
    }
    std::stable_sort(v.Recent.begin(), v.Recent.end(),
                     [](const FixRecord& a, const FixRecord& b) { return a.At > b.At; });
    if (v.Recent.size() > 5) v.Recent.resize(5);
    for (const print::QueueHealth& q : last_) {
      if (q.Remote || print::Ours(q.Name)) continue;
      const PendingFixView* fix = nullptr;
      for (const auto& [key, p] : pending_) {
        // The last match in key order wins, so a queue with both job_stuck and queue_offline shows
        // queue_offline. The pointer is into pending_ and is valid only under this lock.
        if (p.Queue == q.Name) fix = &p;
      }
      // A local queue without a host, such as one on USB, gets a row only if it is WSD or has an
      // offer.
      if (q.Host.empty() && !q.WSD && !fix) continue;
      QueueHealthView row{.Name = q.Name, .Host = q.Host, .State = "ok"};
      if (fix) {
        row.State = "attention";
        row.Problem = fix->Type;
      } else if (q.Offline) {
        row.State = "attention";
        row.Problem = "queue_offline";
      } else if (!q.Undelivered.empty()) {
        row.State = "attention";
        row.Problem = "job_undelivered";
      }
      v.Queues.push_back(std::move(row));
    }
  }
  std::sort(v.Queues.begin(), v.Queues.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  // Asked after the lock is released, as the answer may come from a hook or from reading the
  // status file.
  v.ServiceHere = serviceRunsHere();
  return v;
}

// Empty until a first round succeeds; the history file plays no part, so nothing is loaded here.
std::vector<print::QueueHealth> Maintenance::lastScan() {
  std::lock_guard lock(mu_);
  return last_;
}

std::vector<FixRecord> Maintenance::history() {
  std::lock_guard lock(mu_);
  loadLocked();
  return history_;
}

}  // namespace tarnel::maint
