/*
 * Guards the link state and the held configuration with one mutex: readers get copies taken under
 * it, or a shared pointer to a constant configuration that stays valid after a newer one is held.
 * SetConnection notifies the listener, and only after unlocking. Hold swaps configuration, ETag,
 * refusals and time together, so View never pairs a new configuration with an older time; Forget
 * clears the configuration and its ETag alone.
 */
#include "internal/agent/state.hpp"

namespace tarnel::agent {

State::State(std::string_view connection, std::function<void()> changed)
    : changed_(std::move(changed)), connection_(connection) {}

ConnectionView State::Connection() const {
  std::lock_guard lock(mu_);
  return {connection_, lastError_};
}

void State::SetConnection(std::string_view state, std::string_view error) {
  bool differs = false;
  {
    std::lock_guard lock(mu_);
    differs = connection_ != state || lastError_ != error;
    connection_ = state;
    lastError_ = error;
  }
  // The mutex is not recursive, so the callback runs once the block above has released it and may
  // then read this object itself.
  if (differs && changed_) changed_();
}

std::string State::Realtime() const {
  std::lock_guard lock(mu_);
  return realtime_;
}

bool State::SetRealtime(const Context& client, std::string_view state) {
  std::lock_guard lock(mu_);
  if (client.Done()) return false;
  realtime_ = state;
  return true;
}

void State::StopRealtime(const CancelFunc& cancel) {
  std::lock_guard lock(mu_);
  // Runs with the lock held, so a cancel function that called back into this object on the same
  // thread would deadlock.
  if (cancel) cancel();
  realtime_ = RealtimeDisconnected;
}

bool State::PausedLocally() const {
  std::lock_guard lock(mu_);
  return pausedLocal_;
}

bool State::SetPausedLocally(bool paused) {
  std::lock_guard lock(mu_);
  pausedLocal_ = paused;
  return remote_ && remote_->Device.Paused;
}

HeldView State::View() const {
  std::lock_guard lock(mu_);
  return {.Connection = connection_,
          .LastError = lastError_,
          .Realtime = realtime_,
          .PausedLocal = pausedLocal_,
          .Remote = remote_,
          .ConfigAt = configAt_};
}

void State::Forget() {
  std::lock_guard lock(mu_);
  remote_.reset();
  etag_.clear();
}

std::shared_ptr<const api::Config> State::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

std::string State::ETag() const {
  std::lock_guard lock(mu_);
  return etag_;
}

void State::SetETag(std::string etag) {
  std::lock_guard lock(mu_);
  etag_ = std::move(etag);
}

void State::Hold(std::shared_ptr<const api::Config> cfg, std::string etag,
                 std::vector<notice::Notice> refusals) {
  std::lock_guard lock(mu_);
  refusals_ = std::move(refusals);
  remote_ = std::move(cfg);
  etag_ = std::move(etag);
  configAt_ = Now();
}

std::vector<notice::Notice> State::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

Duration State::HeartbeatEvery(Duration fallback) const {
  std::lock_guard lock(mu_);
  // With no configuration held, or a period of zero or less, the fallback is returned.
  if (remote_ && remote_->Limits.HeartbeatSeconds > 0)
    return std::chrono::seconds(remote_->Limits.HeartbeatSeconds);
  return fallback;
}

void State::Contact() {
  std::lock_guard lock(mu_);
  lastContact_ = std::chrono::floor<std::chrono::seconds>(Now());
}

}  // namespace tarnel::agent
