// Kicks, tickers, the feature-loop helper and task groups.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"

namespace tarnel {

// A signal of capacity one: Send never blocks, and kicks sent while one is
// pending collapse into it.
class Kick {
 public:
  Kick();
  Kick(const Kick&) = delete;
  Kick& operator=(const Kick&) = delete;
  void Send();
  // Takes the pending kick, if any.
  bool TryTake();
  // Waits for a kick until the context ends or `until` passes; true when a
  // kick was taken.
  bool WaitUntil(const Context& ctx, SteadyTime until);
  bool Wait(const Context& ctx);

 private:
  // Shared with the context's end hook, which may still be running on the
  // cancelling thread after a wait has returned and the Kick has gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
  };
  std::shared_ptr<State> s_;
};

// A period with a next due time, restarted from each tick (as Go's ticker,
// ticks that are missed are dropped, not queued).
class Ticker {
 public:
  explicit Ticker(Duration period) : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  SteadyTime Next() const { return next_; }
  Duration Period() const { return period_; }
  void Reset(Duration period) {
    period_ = period;
    next_ = std::chrono::steady_clock::now() + period;
  }
  // Moves the due time past now.
  void Advance();

 private:
  Duration period_;
  SteadyTime next_;
};

enum class Wake { Done, Tick, Kicked };

// Waits for the first of: the context's end, the ticker's due time, a kick.
// Either of ticker and kick may be null.
Wake WaitAny(const Context& ctx, Ticker* ticker, Kick* kick);

struct LoopOptions {
  Duration first{0};                  // delay before the first round (0: at once)
  Duration every{0};                  // period between rounds
  Kick* kick = nullptr;               // an extra round when kicked
  bool kick_ends_first_delay = true;  // a kick during the first delay starts the first round
};

// One loop helper for every feature loop: a round after `first`, then one per
// period or kick, until the context ends.
void RunLoop(const Context& ctx, const LoopOptions& opt, const std::function<void()>& round);

// The wait before a retry, for every loop that tries again after a failure:
// `first` before the first retry, doubled before each further one (or, when
// `linear`, `first` times the retry's number), never above `max` (zero: no
// cap), plus up to `jitter` of it (0.25: a quarter) at random so that many
// clients do not retry in step.
struct Backoff {
  Duration first{0};
  Duration max{0};
  double jitter = 0;
  bool linear = false;

  // The wait before retry n (1 for the first retry; below 1 counts as 1).
  Duration Delay(int64_t retry) const;
};

// The tasks of one owner. Destroying the group cancels its context and joins
// every task, so no task outlives what it uses.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& ctx() const { return ctx_; }
  void Go(std::function<void(const Context&)> fn);
  void Cancel() { cancel_(); }
  // Joins every task started so far.
  void Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnel
