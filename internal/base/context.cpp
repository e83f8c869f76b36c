#include "internal/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<SteadyTime> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> hooks;
  std::weak_ptr<ContextState> parent;
  uint64_t parent_hook = 0;

  // The hook cancel() is calling right now (0 when none) and the thread calling it.
  uint64_t running = 0;
  std::thread::id runner;

  // Hooks are called one at a time, so that removeHook can tell whether the one
  // it drops is still being called: its owner may free what the hook touches.
  void cancel(const Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    runner = std::this_thread::get_id();
    cv.notify_all();
    while (!hooks.empty()) {
      auto it = hooks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      hooks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // what it captured goes outside the lock too
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }

  // Returns 0 when the context had already ended (fn has then been called).
  uint64_t addHook(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!err) {
        uint64_t id = next_id++;
        hooks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Once this returns the hook is neither waiting nor running, unless it is the
  // caller itself (a hook may drop its own handle).
  void removeHook(uint64_t id) {
    std::unique_lock lock(mu);
    hooks.erase(id);
    cv.wait(lock, [&] { return running != id || runner == std::this_thread::get_id(); });
  }

  ~ContextState() {
    if (auto p = parent.lock(); p && parent_hook) p->removeHook(parent_hook);
  }
};

namespace {

// One thread serves every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may end during exit
    return *t;
  }
  void Add(SteadyTime at, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(at, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        lock.unlock();
        s->cancel(ErrDeadlineExceeded);
        s.reset();
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

std::shared_ptr<ContextState> background() {
  static auto* s = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return *s;
}

}  // namespace
}  // namespace detail

using detail::ContextState;

DoneHook& DoneHook::operator=(DoneHook&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneHook::Release() {
  if (id_) {
    if (auto s = s_.lock()) s->removeHook(id_);
    id_ = 0;
  }
  s_.reset();
}

Context::Context() : s_(detail::background()) {}

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(SteadyTime until) const {
  std::unique_lock lock(s_->mu);
  while (!s_->err) {
    if (s_->cv.wait_until(lock, until) == std::cv_status::timeout) return !s_->err;
  }
  return false;
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

DoneHook Context::OnDone(std::function<void()> fn) const {
  uint64_t id = s_->addHook(std::move(fn));
  if (!id) return {};
  return DoneHook(s_, id);
}

Context Background() { return Context(); }

namespace {

CancelContext derive(const Context& parent, std::optional<SteadyTime> deadline) {
  auto child = std::make_shared<ContextState>();
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  child->deadline = deadline;
  std::weak_ptr<ContextState> weak = child;
  child->parent = parent.state();
  child->parent_hook = parent.state()->addHook([weak, ps = std::weak_ptr<ContextState>(parent.state())] {
    auto c = weak.lock();
    auto p = ps.lock();
    if (c) c->cancel(p ? p->err : ErrCanceled);
  });
  if (deadline) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      child->cancel(ErrDeadlineExceeded);
    } else {
      detail::DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled);
  };
  return {Context(child), std::move(cancel)};
}

}  // namespace

CancelContext WithCancel(const Context& parent) { return derive(parent, std::nullopt); }
CancelContext WithDeadline(const Context& parent, SteadyTime deadline) { return derive(parent, deadline); }
CancelContext WithTimeout(const Context& parent, Duration timeout) {
  return derive(parent, std::chrono::steady_clock::now() + timeout);
}

bool Sleep(const Context& ctx, Duration d) { return ctx.WaitUntil(std::chrono::steady_clock::now() + d); }

}  // namespace tarnel
