// What the agent shows of its link with the Tarnel and holds of the Tarnel's
// configuration, under one lock. The agent owns it; the running session
// writes it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/notice/notice.hpp"

namespace tarnel::agent {

// Connection states.
inline constexpr std::string_view StateNotPaired = "not_paired";
inline constexpr std::string_view StateOffline = "offline";
inline constexpr std::string_view StateOnline = "online";
inline constexpr std::string_view StateDisconnected = "disconnected";

// Push-channel states.
inline constexpr std::string_view RealtimeDisconnected = "disconnected";
inline constexpr std::string_view RealtimeConnected = "connected";

struct ConnectionView {
  std::string State;
  std::string Error;
};

// Everything State holds that the window's view shows, copied at once.
struct HeldView {
  std::string Connection;
  std::string LastError;
  std::string Realtime;
  bool PausedLocal = false;
  std::shared_ptr<const api::Config> Remote;
  SysTime ConfigAt{};
};

class State {
 public:
  // changed is told of each change of the connection; never under the lock.
  State(std::string_view connection, std::function<void()> changed);

  ConnectionView Connection() const;
  // Stores the state and its text; tells of it when either changed.
  void SetConnection(std::string_view state, std::string_view error);

  std::string Realtime() const;
  // A push client's new state; false, and nothing stored, once that client's
  // context has ended, so that a stopped client never overwrites its
  // successor's state.
  bool SetRealtime(const Context& client, std::string_view state);
  // Cancels a push client under the lock, which makes SetRealtime's check exact.
  void StopRealtime(const CancelFunc& cancel);

  bool PausedLocally() const;
  // Sets the local pause; returns whether the held configuration pauses
  // this device too (false while none is held).
  bool SetPausedLocally(bool paused);

  HeldView View() const;
  // Forgets the held configuration and its ETag, so that the next session
  // pulls in full.
  void Forget();

  std::shared_ptr<const api::Config> Remote() const;
  std::string ETag() const;
  void SetETag(std::string etag);
  // A new configuration, its ETag and the vetting's refusals of it.
  void Hold(std::shared_ptr<const api::Config> cfg, std::string etag, std::vector<notice::Notice> refusals);
  std::vector<notice::Notice> Refusals() const;
  // The heartbeat's period as the held configuration sets it, or fallback.
  Duration HeartbeatEvery(Duration fallback) const;

  // The Tarnel answered.
  void Contact();

 private:
  const std::function<void()> changed_;
  mutable std::mutex mu_;
  std::string connection_;
  std::string lastError_;
  std::string realtime_{RealtimeDisconnected};
  bool pausedLocal_ = false;
  std::shared_ptr<const api::Config> remote_;
  std::string etag_;
  SysTime configAt_{};
  SysTime lastContact_{};
  std::vector<notice::Notice> refusals_;
};

}  // namespace tarnel::agent
