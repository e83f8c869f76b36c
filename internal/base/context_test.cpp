/*
 * Tests cancellation contexts first, then the kicks, tickers, loops, task groups and backoff built
 * for background work. The context tests follow a cancel from parent to child and into hooks,
 * including a handle released while its hook is running. Where threads must meet in a fixed order,
 * atomics hold one back until another has arrived. Intervals of an hour stand for "never during
 * this test", so only the event under test can wake a waiter.
 */
#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/task.hpp"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelledParentEndsChildrenAndRunsHooks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  std::atomic<int> hooks{0};
  auto h = child.OnDone([&] { hooks++; });
  EXPECT_FALSE(child.Err());
  // The parent calls the child's cancel as one of its own hooks on this thread, so the child has
  // ended and its hook has run by the time this returns.
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_EQ(hooks, 1);
  // A hook added after the end runs at once.
  auto h2 = child.OnDone([&] { hooks++; });
  EXPECT_EQ(hooks, 2);
  cancel_child();
}

TEST(Context, DeadlineAndSleep) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Sleep(ctx, 10s));
  // The sleep should end after about 30ms; the wide bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [c2, cancel2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(c2.Done());
  EXPECT_TRUE(Sleep(Background(), 1ms));
}

TEST(Context, ReleasedHookDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    auto h = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ReleasingAHookWaitsForItsCallOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false}, proceed{false}, finished{false};
  // The hook stays inside its call until proceed is set, which keeps it running while the other
  // thread tries to release it.
  auto h = ctx.OnDone([&] {
    entered = true;
    while (!proceed) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> released{false};
  // Needs no atomic: it is written by the releaser thread and read only after that thread is
  // joined.
  bool finished_at_release = false;
  std::thread releaser([&] {
    h.Release();
    finished_at_release = finished;
    released = true;
  });
  // Gives a Release that does not wait the time to return early; the check
  // below holds however long this takes.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(released);
  proceed = true;
  releaser.join();
  canceller.join();
  EXPECT_TRUE(finished_at_release);
}

TEST(Context, AHookMayDropItsOwnHandleAndContextsInsideIt) {
  auto [ctx, cancel] = WithCancel(Background());
  DoneHook self;
  int ran = 0;
  self = ctx.OnDone([&] {
    // Release is called on the thread that runs the hook, so it must return at once; waiting for
    // the call to end would deadlock.
    self.Release();
    // Deriving from ctx locks its state, which works only because cancel() lets go of the mutex
    // while it calls a hook.
    auto [inner, cancel_inner] = WithCancel(ctx);  // made and dropped inside the call
    ran++;
  });
  cancel();
  EXPECT_EQ(ran, 1);
}

TEST(Task, KicksCollapseAndWaitAnyWakes) {
  Kick k;
  k.Send();
  k.Send();
  EXPECT_TRUE(k.TryTake());
  EXPECT_FALSE(k.TryTake());

  auto [ctx, cancel] = WithCancel(Background());
  Ticker t(1h);
  std::thread kicker([&] {
    std::this_thread::sleep_for(10ms);
    k.Send();
  });
  EXPECT_EQ(WaitAny(ctx, &t, &k), Wake::Kicked);
  kicker.join();
  Ticker fast(5ms);
  EXPECT_EQ(WaitAny(ctx, &fast, &k), Wake::Tick);
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(WaitAny(ctx, &t, &k), Wake::Done);
  stopper.join();
}

TEST(Task, RunLoopRoundsOnKickAndTaskGroupJoins) {
  std::atomic<int> rounds{0};
  Kick kick;
  {
    TaskGroup g;
    g.Go(
        [&](const Context& c) { RunLoop(c, {.first = 0ms, .every = 1h, .kick = &kick}, [&] { rounds++; }); });
    while (rounds < 1) std::this_thread::sleep_for(1ms);
    kick.Send();
    while (rounds < 2) std::this_thread::sleep_for(1ms);
  }  // cancels and joins
  // One round comes from the zero first delay and one from the kick; the hourly interval can't add
  // a third.
  EXPECT_EQ(rounds, 2);
}

TEST(Task, BackoffDoublesOrGrowsByStepsUpToItsCap) {
  struct Case {
    Backoff b;
    int64_t retry;
    Duration want;
  };
  // Doubling starts after retry 1, so retry 3 gives 1s * 2 * 2 = 4s, and retry 6 would give 32s
  // but stops at 30s. Linear growth multiplies instead: 3 * 250ms = 750ms, or 600ms under that
  // cap.
  const Case cases[] = {
      {{.first = 1s, .max = 30s}, 0, 1s},
      {{.first = 1s, .max = 30s}, 1, 1s},
      {{.first = 1s, .max = 30s}, 3, 4s},
      {{.first = 1s, .max = 30s}, 6, 30s},
      {{.first = 5s, .max = 300s}, 1000000, 300s},  // no overflow on the way
      {{.first = 250ms, .linear = true}, 3, 750ms},
      {{.first = 250ms, .max = 600ms, .linear = true}, 3, 600ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.b.Delay(c.retry), c.want) << c.retry;
  }
  Backoff jittered{.first = 8s, .max = 30s, .jitter = 0.25};
  bool varied = false;
  Duration seen = jittered.Delay(2);
  for (int i = 0; i < 200; ++i) {
    Duration d = jittered.Delay(2);
    // Retry 2 doubles 8s to 16s, and a jitter of 0.25 adds at most 4s, so the range is 16s to 20s.
    EXPECT_GE(d, 16s);
    EXPECT_LE(d, 20s);
    varied = varied || d != seen;
  }
  EXPECT_TRUE(varied);
  EXPECT_GT((Backoff{.first = 1s}.Delay(1000)), 1000h);  // no cap: grows, but does not wrap
}

}  // namespace
}  // namespace tarnel
