// The wall clock, injectable so that tests control "now".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace tarnel {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};

// The real clock.
const Clock& SystemClock();

// A clock that stands still until told to move.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start) : now_(start.time_since_epoch().count()) {}
  SysTime Now() const override { return SysTime(SysTime::duration(now_.load())); }
  void Set(SysTime t) { now_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::system_clock::duration d) { now_ += d.count(); }

 private:
  std::atomic<SysTime::rep> now_;
};

// The process-wide clock every module reads through Now(); tests may swap it.
SysTime Now();
// Replaces the process clock (nullptr restores the real one). The clock must
// outlive its use.
void SetClock(const Clock* c);

}  // namespace tarnel
