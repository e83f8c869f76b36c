// The findings outbox: every diagnosis about printers and queues goes to the
// Tarnel through it. It survives restarts in findings.json, drops a finding
// that repeats what was sent under its key within 6 hours, keeps one unsent
// version per key and the newest 200, and is sent oldest first in batches of
// 50, backing off while the Tarnel cannot take them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/api/endpoints_ops.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"

namespace tarnel::maint {

inline constexpr const char* kFindingsFile = "findings.json";

// What was last sent under a key.
struct FindingSent {
  std::string Print{};  // its fingerprint
  SysTime At{};
  bool Cleared = false;  // it was a "cleared" finding
  bool operator==(const FindingSent&) const = default;
};

// 16 lower-case hex digits of the SHA-256 of the finding's JSON taken with
// observed_at at the zero time: the same observation at another time has the
// same fingerprint.
std::string fingerprint(const api::Finding& f);

json::Ordered ToJson(const FindingSent& s);
Error FromJson(const json::Value& v, FindingSent& out);
Error FromJson(const json::Value& v, api::Finding& out);

// The finding types of queue conditions, whose findings are cleared when the
// condition has gone.
bool queueConditionType(std::string_view type);

class Outbox {
 public:
  // Sends one batch; a 422 is api::ErrRejected, a 401 api::ErrDisconnected.
  using Poster = std::function<Error(const Context&, const std::vector<api::Finding>&)>;

  struct Options {
    std::filesystem::path Dir{};  // the configuration folder; empty: memory only
    Logger Log{};
    const Clock* Time = nullptr;  // the process clock when null
    Duration Repeat = std::chrono::hours(6);
    Duration KeepSent = std::chrono::hours(24 * 7);
    size_t Cap = 200;
    size_t Batch = 50;
    Duration FirstPause = std::chrono::seconds(30);
    Duration MaxPause = std::chrono::minutes(30);
  };

  explicit Outbox(Options opt);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // reportFinding: queues it and wakes the sender; never waits for the network.
  void Report(api::Finding f);
  // The sender's wake-up (findingsKick).
  Kick& kick() { return kick_; }

  // runFindings: a pass at once, then on each kick or every period.
  void Run(const Context& ctx, const Poster& post, const std::function<void()>& disconnected,
           Duration every = std::chrono::seconds(30));
  // flushFindings: one pass. disconnected runs after a 401.
  void Flush(const Context& ctx, const Poster& post, const std::function<void()>& disconnected);

  // clearGone: reports as cleared each queue condition the Tarnel was told of
  // and is not in current, and drops unsent findings of gone conditions.
  void ClearGone(const std::set<std::string, std::less<>>& current);

  // What the outbox holds now.
  std::vector<api::Finding> Queued();
  std::map<std::string, FindingSent> Sent();
  Duration Pause();

 private:
  SysTime now() const;
  void loadLocked();
  void saveLocked();
  void dropLocked(const std::vector<api::Finding>& batch);

  const Options opt_;
  Kick kick_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<api::Finding> outbox_;
  std::map<std::string, FindingSent> sent_;
  Duration pause_{0};
  SysTime next_{};
};

// The poster of a session: ReportFindings with its client.
Outbox::Poster ClientPoster(const api::Client& client);

}  // namespace tarnel::maint
