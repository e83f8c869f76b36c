/*
 * Runs periodic and kicked work on threads until a context ends. RunLoop calls its round on the
 * caller's thread and sleeps in WaitAny between rounds, which in turn waits on the Kick, the
 * Ticker's due time or the context alone. TaskGroup owns threads that share one cancellable
 * context.
 */
#include "internal/base/task.hpp"

#include <algorithm>
#include <random>

namespace tarnel {

Kick::Kick() : s_(std::make_shared<State>()) {}

void Kick::Send() {
  {
    std::lock_guard lock(s_->mu);
    s_->pending = true;
  }
  s_->cv.notify_all();
}

bool Kick::TryTake() {
  std::lock_guard lock(s_->mu);
  return std::exchange(s_->pending, false);
}

bool Kick::WaitUntil(const Context& ctx, SteadyTime until) {
  auto hook = ctx.OnDone([s = s_] {
    // Taking the mutex keeps this notify from falling between the waiter's check of the context
    // and its sleep, where it would be lost.
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s_->mu);
  while (!s_->pending) {
    if (ctx.Done()) return false;
    // A kick that arrives just as the time runs out is still taken.
    if (s_->cv.wait_until(lock, until) == std::cv_status::timeout && !s_->pending) return false;
  }
  s_->pending = false;
  return true;
}

bool Kick::Wait(const Context& ctx) {
  return WaitUntil(ctx, SteadyTime::max());
}

void Ticker::Advance() {
  auto now = std::chrono::steady_clock::now();
  // A period of zero would never carry the due time past now in the loop below.
  if (period_ <= Duration::zero()) {
    next_ = now;
    return;
  }
  while (next_ <= now) next_ += period_;
}

Wake WaitAny(const Context& ctx, Ticker* ticker, Kick* kick) {
  if (ctx.Done()) return Wake::Done;
  SteadyTime until = ticker ? ticker->Next() : SteadyTime::max();
  if (kick) {
    if (kick->WaitUntil(ctx, until)) return Wake::Kicked;
  } else if (ticker) {
    ctx.WaitUntil(until);
  } else {
    ctx.Wait();
  }
  // A false return from the kick's wait means either a timeout or the context's end, so the
  // context is asked again.
  if (ctx.Done()) return Wake::Done;
  if (ticker) {
    ticker->Advance();
    return Wake::Tick;
  }
  return Wake::Done;
}

void RunLoop(const Context& ctx, const LoopOptions& opt, const std::function<void()>& round) {
  if (opt.first > Duration::zero()) {
    auto until = std::chrono::steady_clock::now() + opt.first;
    if (opt.kick && opt.kick_ends_first_delay) {
      opt.kick->WaitUntil(ctx, until);
    } else {
      ctx.WaitUntil(until);
    }
  }
  if (ctx.Done()) return;
  round();
  // Made after the first round, so the first period counts from that round's end.
  Ticker ticker(opt.every);
  for (;;) {
    Wake w = WaitAny(ctx, opt.every > Duration::zero() ? &ticker : nullptr, opt.kick);
    if (w == Wake::Done) return;
    round();
  }
}

Duration Backoff::Delay(int64_t retry) const {
  if (retry < 1) retry = 1;
  Duration d = first;
  if (linear) {
    d = first * retry;
  } else {
    // Stops doubling once max is reached or another doubling could overflow. With first 1s, max 5s
    // and retry 4, d goes 2s, 4s, 8s and is then cut to 5s.
    for (int64_t i = 1; i < retry && (max <= Duration::zero() || d < max) && d < Duration::max() / 2; ++i) {
      d *= 2;
    }
  }
  if (max > Duration::zero()) d = std::min(d, max);
  if (jitter > 0 && d > Duration::zero()) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Added after the cap, so 5s with jitter 0.25 can become up to 6.25s.
    auto most = static_cast<Duration::rep>(static_cast<double>(d.count()) * jitter);
    std::uniform_int_distribution<Duration::rep> extra(0, most);
    d += Duration(extra(rng));
  }
  return d;
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  // Cancelled before the join, since tasks that run until their context ends would otherwise keep
  // Wait from returning.
  cancel_();
  Wait();
}

void TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([fn = std::move(fn), c = ctx_] { fn(c); });
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      // The threads are joined without the lock so that a running task can still call Go; the
      // outer loop then picks up what it added.
      ts.swap(threads_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a task that waits for its own group
      } else {
        t.join();
      }
    }
  }
}

}  // namespace tarnel
