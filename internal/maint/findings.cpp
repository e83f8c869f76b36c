// The findings outbox and its sender.
#include "internal/maint/findings.hpp"

#include <algorithm>

#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::maint {

std::string fingerprint(const api::Finding& f) {
  api::Finding copy = f;
  // Only the copy loses its time. The action stays in the JSON, so a cleared finding has another
  // fingerprint than the condition it ends and is not taken for a repeat.
  copy.ObservedAt = timeutil::ZeroTime;
  crypto::Sha256 h;
  h.Update(json::DumpCompact(api::ToJson(copy)));
  return h.FinalHex().substr(0, 16);
}

json::Ordered ToJson(const FindingSent& s) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "print", s.Print);
  json::Put(o, "at", s.At);
  // Written only when true; on reading, a missing key leaves the default of false.
  if (s.Cleared) json::Put(o, "cleared", true);
  return o;
}

Error FromJson(const json::Value& v, FindingSent& out) {
  if (Error e = json::Get(v, "print", out.Print)) return e;
  if (Error e = json::Get(v, "at", out.At)) return e;
  return json::Get(v, "cleared", out.Cleared);
}

// Reads back what api::ToJson wrote. That leaves out empty fields such as serial or ip, so a
// missing key is no error. Evidence or an action that is not an object is skipped, while an error
// inside the action names it as its place.
Error FromJson(const json::Value& v, api::Finding& out) {
  for (auto [key, field] : {std::pair{"key", &out.Key},
                            {"type", &out.Type},
                            {"serial", &out.Serial},
                            {"ip", &out.IP},
                            {"queue", &out.Queue},
                            {"severity", &out.Severity}}) {
    if (Error e = json::Get(v, key, *field)) return e;
  }
  json::Value evidence;
  if (Error e = json::Get(v, "evidence", evidence)) return e;
  if (evidence.is_object()) {
    for (const auto& [k, x] : evidence.items()) out.Evidence[k] = x;
  }
  if (const json::Value* a = json::Find(v, "action"); a && a->is_object()) {
    api::FindingAction act;
    if (Error e = json::Get(*a, "kind", act.Kind)) return json::PrefixError(e, "action");
    if (Error e = json::Get(*a, "status", act.Status)) return json::PrefixError(e, "action");
    if (Error e = json::Get(*a, "error", act.Error)) return json::PrefixError(e, "action");
    out.Action = act;
  }
  return json::Get(v, "observed_at", out.ObservedAt);
}

// ClearGone acts on these types alone, and expects their keys to be the type, a colon and the
// queue. A type added here is reported as gone as soon as its key is missing from the set given to
// ClearGone.
bool queueConditionType(std::string_view type) {
  return type == "queue_offline" || type == "job_stuck" || type == "job_undelivered" || type == "wsd_port" ||
         type == "duplicate_queue";
}

Outbox::Outbox(Options opt) : opt_(std::move(opt)) {}

SysTime Outbox::now() const {
  return opt_.Time ? opt_.Time->Now() : Now();
}

// A finding without a key or a type is dropped without a word, since nothing could be matched or
// replaced under it.
void Outbox::Report(api::Finding f) {
  if (f.Key.empty() || f.Type.empty()) return;
  if (timeutil::IsZero(f.ObservedAt)) f.ObservedAt = std::chrono::time_point_cast<SysTime::duration>(now());
  if (f.Severity.empty()) f.Severity = "warning";
  // Taken after the default severity is filled in, so that a finding with no severity and one that
  // says "warning" count as the same.
  const std::string print = fingerprint(f);
  {
    std::lock_guard lock(mu_);
    loadLocked();
    // A repeat is held back while the last sending is younger than Repeat: with 6 hours, one at 5
    // h 50 min is dropped and one at exactly 6 h is queued again. Changed evidence gives another
    // fingerprint and passes at once.
    if (auto it = sent_.find(f.Key);
        it != sent_.end() && it->second.Print == print && now() - it->second.At < opt_.Repeat) {
      return;
    }
    auto same =
        std::find_if(outbox_.begin(), outbox_.end(), [&](const api::Finding& x) { return x.Key == f.Key; });
    // A newer version takes the place of the unsent one, so a key is queued once and replacing
    // never makes the list longer.
    if (same != outbox_.end()) {
      *same = f;
    } else {
      outbox_.push_back(f);
      // The front of the list goes first, by order of queueing and not by ObservedAt: the 201st
      // entry pushes out exactly one.
      if (outbox_.size() > opt_.Cap) outbox_.erase(outbox_.begin(), outbox_.end() - long(opt_.Cap));
    }
    saveLocked();
  }
  opt_.Log.Info("maintenance: finding", {{"type", f.Type}, {"key", f.Key}, {"severity", f.Severity}});
  kick_.Send();
}

void Outbox::Run(const Context& ctx, const Poster& post, const std::function<void()>& disconnected,
                 Duration every) {
  Ticker ticker(every);
  for (;;) {
    // The first pass comes before any waiting, so findings left in the file by an earlier run go
    // out at the start. During a back-off a kick or tick ends in Flush without sending; the first
    // one after the pause tries again.
    Flush(ctx, post, disconnected);
    if (WaitAny(ctx, &ticker, &kick_) == Wake::Done) return;
  }
}

// Works on a copy and holds the lock only between posts, so Report never waits for the network.
// The outbox may therefore change while a batch is on its way, which dropLocked allows for.
void Outbox::Flush(const Context& ctx, const Poster& post, const std::function<void()>& disconnected) {
  std::vector<api::Finding> copy;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    if (outbox_.empty() || now() < next_ || !post) return;
    copy = outbox_;
  }
  // The list is in order of queueing, and callers may set ObservedAt themselves. Equal times keep
  // their order.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const api::Finding& a, const api::Finding& b) { return a.ObservedAt < b.ObservedAt; });
  size_t at = 0;
  Error failed;
  while (at < copy.size()) {
    const size_t n = std::min(opt_.Batch, copy.size() - at);
    std::vector<api::Finding> batch(copy.begin() + long(at), copy.begin() + long(at + n));
    Error err = post(ctx, batch);
    // A refused batch would be refused again, so it is dropped and the loop goes on with the next
    // one. Nothing is noted in sent_, so the same finding can be queued again when it is next
    // reported.
    if (err && Is(err, api::ErrRejected)) {
      opt_.Log.Warn("maintenance: the Tarnel refused findings", {{"error", err}, {"dropped", n}});
      std::lock_guard lock(mu_);
      dropLocked(batch);
    } else if (!err) {
      std::lock_guard lock(mu_);
      const SysTime t = now();
      for (const api::Finding& f : batch) {
        // Noted before dropLocked, whose save then writes the sent entry and the shorter outbox to
        // the file together.
        sent_[f.Key] = {.Print = fingerprint(f), .At = t, .Cleared = f.Action && f.Action->Kind == "cleared"};
      }
      dropLocked(batch);
      pause_ = Duration{0};
      next_ = SysTime{};
    } else {
      // Any other failure ends the pass: this batch and those after it stay queued, while batches
      // already handled are gone from the outbox.
      failed = err;
      break;
    }
    at += n;
  }
  if (!failed) return;
  // Called without the lock, so the callback may use the outbox itself.
  if (Is(failed, api::ErrDisconnected) && disconnected) disconnected();
  {
    std::lock_guard lock(mu_);
    // With the defaults the pauses run 30 s, 60 s, 120 s and so on to 960 s; the next doubling,
    // 1920 s, is cut to 1800 s. A batch that is taken sets it back to zero. The pause is not
    // saved, so a restart begins without one.
    pause_ = pause_ == Duration{0} ? opt_.FirstPause : std::min<Duration>(pause_ * 2, opt_.MaxPause);
    next_ = now() + std::chrono::duration_cast<SysTime::duration>(pause_);
  }
  opt_.Log.Warn("maintenance: the Tarnel did not take the findings",
                {{"error", failed}, {"waiting", copy.size() - at}});
}

// The caller holds mu_. An entry goes only if both key and fingerprint match what was posted: a
// version that Report put in its place meanwhile stays for the next pass.
void Outbox::dropLocked(const std::vector<api::Finding>& batch) {
  std::map<std::string, std::string> prints;
  for (const api::Finding& f : batch) prints[f.Key] = fingerprint(f);
  std::erase_if(outbox_, [&](const api::Finding& f) {
    auto it = prints.find(f.Key);
    return it != prints.end() && it->second == fingerprint(f);
  });
  saveLocked();
}

void Outbox::ClearGone(const std::set<std::string, std::less<>>& current) {
  std::vector<api::Finding> cleared;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    auto split = [](const std::string& key) {
      // Only the first colon splits, so a queue name may hold colons itself: "job_stuck:A:B" gives
      // the type "job_stuck" and the queue "A:B".
      size_t colon = key.find(':');
      return colon == std::string::npos ? std::pair{key, std::string()}
                                        : std::pair{key.substr(0, colon), key.substr(colon + 1)};
    };
    for (const auto& [key, s] : sent_) {
      auto [type, queue] = split(key);
      if (!queueConditionType(type) || current.contains(key) || s.Cleared) continue;
      cleared.push_back({.Key = key,
                         .Type = type,
                         .Queue = queue,
                         .Severity = "info",
                         .Evidence = {{"queue", queue}, {"by", "agent"}},
                         .Action = api::FindingAction{.Kind = "cleared", .Status = "done"}});
    }
    const size_t before = outbox_.size();
    // An unsent finding of a gone condition is dropped, as nobody was told of it. One whose key
    // was sent before stays, and so does a cleared one, even if its sent entry has aged out.
    std::erase_if(outbox_, [&](const api::Finding& f) {
      auto [type, queue] = split(f.Key);
      return queueConditionType(type) && !current.contains(f.Key) && !sent_.contains(f.Key) &&
             !(f.Action && f.Action->Kind == "cleared");
    });
    if (outbox_.size() != before) saveLocked();
  }
  // Sorted by key already, as the map of sent findings is.
  for (api::Finding& f : cleared) Report(std::move(f));
}

std::vector<api::Finding> Outbox::Queued() {
  std::lock_guard lock(mu_);
  loadLocked();
  return outbox_;
}

std::map<std::string, FindingSent> Outbox::Sent() {
  std::lock_guard lock(mu_);
  loadLocked();
  return sent_;
}

Duration Outbox::Pause() {
  std::lock_guard lock(mu_);
  return pause_;
}

void Outbox::loadLocked() {
  if (loaded_) return;
  // Set before reading, so the file is read once per object, whatever comes of it. Each method
  // that uses the lists calls this first, under the lock.
  loaded_ = true;
  if (opt_.Dir.empty()) return;
  const std::filesystem::path path = opt_.Dir / kFindingsFile;
  Result<std::string> text = fsutil::ReadFile(path);
  if (!text) return;
  // A damaged file counts as empty, kept aside for support rather than
  // overwritten at the next change.
  auto damaged = [&](const Error& why) {
    if (Error e = fsutil::SetDamagedAside(path, why, opt_.Log, kFindingsFile))
      opt_.Log.Warn("the findings file is damaged and stays where it is", {{"error", e}});
  };
  Result<json::Value> v = json::Parse(*text);
  if (!v) return damaged(v.error());
  if (!v->is_object()) return damaged(Errorf("not a JSON object"));
  // Filled apart and moved into the members at the end, so a bad entry halfway leaves both lists
  // empty and not half loaded.
  std::vector<api::Finding> outbox;
  std::map<std::string, FindingSent> sent;
  if (const json::Value* o = json::Find(*v, "outbox"); o && o->is_array()) {
    for (const json::Value& x : *o) {
      api::Finding f;
      if (Error e = FromJson(x, f)) return damaged(e);
      outbox.push_back(std::move(f));
    }
  }
  if (const json::Value* s = json::Find(*v, "sent"); s && s->is_object()) {
    for (const auto& [k, x] : s->items()) {
      FindingSent one;
      if (Error e = FromJson(x, one)) return damaged(e);
      sent[k] = one;
    }
  }
  outbox_ = std::move(outbox);
  sent_ = std::move(sent);
}

void Outbox::saveLocked() {
  const SysTime t = now();
  // Old sent entries are removed here and nowhere else, in memory-only use too, which is why this
  // comes before the check of the folder.
  std::erase_if(sent_, [&](const auto& kv) { return t - kv.second.At > opt_.KeepSent; });
  if (opt_.Dir.empty()) return;
  json::Ordered doc = json::Ordered::object();
  json::Ordered list = json::Ordered::array();
  for (const api::Finding& f : outbox_) list.push_back(api::ToJson(f));
  doc["outbox"] = std::move(list);
  json::Ordered sent = json::Ordered::object();
  for (const auto& [k, s] : sent_) sent[k] = ToJson(s);
  doc["sent"] = std::move(sent);
  // A failed write leaves memory as it is; the next change writes it all again.
  if (Error e = fsutil::WriteFileAtomic(opt_.Dir / kFindingsFile, json::Dump(doc))) {
    opt_.Log.Debug("maintenance: findings.json not written", {{"error", e}});
  }
}

Outbox::Poster ClientPoster(const api::Client& client) {
  // The poster keeps a reference, so the client must outlive it. The reply itself is not used,
  // only whether there was an error.
  return [&client](const Context& ctx, const std::vector<api::Finding>& batch) -> Error {
    Result<api::FindingsReply> r = api::ReportFindings(ctx, client, batch);
    return r ? Error{} : r.error();
  };
}

}  // namespace tarnel::maint
