#include "internal/printer/tasks.hpp"

#include <system_error>
#include <thread>

namespace tarnel::printer {

Tasks::Tasks() : s_(std::make_shared<State>()) {}

Tasks::~Tasks() {
  Wait();
}

void Tasks::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    ++s_->running;
  }
  // The thread holds the state itself, so that its last touch of it is safe
  // even when the owner is gone by then.
  auto body = [s = s_](std::function<void()>& f) {
    f();
    f = nullptr;  // what the task captured goes before Wait can return
    std::lock_guard lock(s->mu);
    if (--s->running == 0) s->cv.notify_all();
  };
  auto held = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([body, held]() mutable { body(*held); }).detach();
  } catch (const std::system_error&) {
    body(*held);  // no thread to be had: the work is still done, here
  }
}

void Tasks::Wait() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->running == 0; });
}

}  // namespace tarnel::printer
