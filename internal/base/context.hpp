// Cancellation and deadlines shared by a tree of work, after Go's context.
// Every blocking operation takes a Context; cancelling a parent ends its children.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"

namespace tarnel {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
struct ContextState;
}

// Unregisters an OnDone hook when destroyed (or at Release), once no other
// thread is still calling it.
class DoneHook {
 public:
  DoneHook() = default;
  DoneHook(std::weak_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  DoneHook(DoneHook&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  DoneHook& operator=(DoneHook&& o) noexcept;
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;
  ~DoneHook() { Release(); }
  void Release();

 private:
  std::weak_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled (same as Background()).
  Context();

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyTime> Deadline() const;

  // Waits until the context ends or `until` passes. True when the time passed
  // with the context still running.
  bool WaitUntil(SteadyTime until) const;
  // Waits until the context ends.
  void Wait() const;

  // Calls fn once when the context ends (at once, on this thread, if it has
  // already ended). The hook is dropped when the returned handle goes away;
  // if another thread is calling it then, dropping waits for that call to end.
  [[nodiscard]] DoneHook OnDone(std::function<void()> fn) const;

  const std::shared_ptr<detail::ContextState>& state() const { return s_; }
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

struct CancelContext {
  Context ctx;
  CancelFunc cancel;
};

Context Background();
CancelContext WithCancel(const Context& parent);
CancelContext WithDeadline(const Context& parent, SteadyTime deadline);
CancelContext WithTimeout(const Context& parent, Duration timeout);

// Sleeps for d; false (early) when the context ends first.
bool Sleep(const Context& ctx, Duration d);

}  // namespace tarnel
