// Stopping a long-running command when the process is told to stop: SIGINT
// and SIGTERM on POSIX, the console's Ctrl+C, Ctrl+Break and close on
// Windows. Libraries start threads of their own (some when they are loaded,
// with every signal unblocked), so no signal mask can say which thread takes
// a signal: the handler only wakes a waiter of ours, which cancels.
#pragma once

#include <atomic>
#include <memory>

#include "internal/base/context.hpp"

namespace tarnel {

class StopSignals {
 public:
  // Installs the handlers; at most one StopSignals lives at a time.
  StopSignals();
  // Puts back what was there before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Cancelled at the first stop signal.
  const Context& ctx() const { return stop_.ctx; }
  // Blocks until a stop signal arrives (or ctx() is cancelled otherwise).
  void Wait() const { stop_.ctx.Wait(); }

  struct Impl;

 private:
  CancelContext stop_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel
