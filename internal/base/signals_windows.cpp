/*
 * Turns a console Ctrl+C, Ctrl+Break or close event into the cancellation of a StopSignals
 * context. The constructor publishes the address of its cancel function in a process-wide atomic,
 * which the handler loads.
 */
#include <windows.h>

#include "internal/base/signals.hpp"

namespace tarnel {

namespace {

// The console calls the handler on a thread of its own.
std::atomic<CancelFunc*> current{nullptr};

BOOL WINAPI onConsoleCtrl(DWORD type) {
  // FALSE passes an event on to the next handler.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  if (CancelFunc* cancel = current.load()) (*cancel)();
  return TRUE;
}

}  // namespace

struct StopSignals::Impl {
  CancelFunc cancel;
};

StopSignals::StopSignals() : stop_(WithCancel(Background())), impl_(std::make_unique<Impl>()) {
  impl_->cancel = stop_.cancel;
  // Set before the handler is registered, so the first event already finds a cancel function.
  current = &impl_->cancel;
  SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onConsoleCtrl, FALSE);
  current = nullptr;
}

}  // namespace tarnel
