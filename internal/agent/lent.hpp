// What an operation that needs the running session answers without one, and
// the one way the window reaches an object a session's feature owns: the
// feature lends it while it lives, and each call holds the session (whose
// client the object uses) for as long as it runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/base/error.hpp"

namespace tarnel::agent {

// The one sentinel every module answers with while no session runs, so that
// Is() finds it.
inline const Error& ErrNotConnected = api::ErrNotConnected;

namespace detail {

// ErrNotConnected in the result type of an operation.
template <typename R>
R notConnectedAs() {
  if constexpr (std::is_same_v<R, Error>) {
    return ErrNotConnected;
  } else if constexpr (requires { typename R::error_type; }) {
    return Fail(ErrNotConnected);
  } else if constexpr (requires(R r) { r.Err = ErrNotConnected; }) {
    R r{};
    r.Err = ErrNotConnected;
    return r;
  } else {
    // A pair of the answer (none) and the error.
    return R{std::nullopt, ErrNotConnected};
  }
}

}  // namespace detail

template <typename T>
class Lent {
 public:
  // hold gives the running session, or none.
  explicit Lent(std::function<std::shared_ptr<void>()> hold) : hold_(std::move(hold)) {}
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

  // The feature lends its object when it is made and takes it back when it goes.
  void Attach(std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    obj_ = std::move(obj);
  }
  void Detach(const T* obj) {
    std::lock_guard lock(mu_);
    if (obj_.lock().get() == obj) obj_.reset();
  }

  // The object, which holds the running session too; none without either.
  std::shared_ptr<T> Get() const {
    std::shared_ptr<void> session = hold_ ? hold_() : nullptr;
    if (!session) return nullptr;
    std::shared_ptr<T> obj;
    {
      std::lock_guard lock(mu_);
      obj = obj_.lock();
    }
    if (!obj) return nullptr;
    auto both =
        std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<T>>>(std::move(session), obj);
    return std::shared_ptr<T>(both, obj.get());
  }

  // Runs fn with the object; without one fn is not called and the answer is
  // ErrNotConnected.
  template <typename F>
  auto With(F&& fn) const -> std::invoke_result_t<F, T&> {
    std::shared_ptr<T> obj = Get();
    if (!obj) return detail::notConnectedAs<std::invoke_result_t<F, T&>>();
    return std::forward<F>(fn)(*obj);
  }

 private:
  const std::function<std::shared_ptr<void>()> hold_;
  mutable std::mutex mu_;
  std::weak_ptr<T> obj_;
};

}  // namespace tarnel::agent
