// What the person sets on this computer from the window, and what the window
// offers them: the local pause, start with the session, the "Send to" entry
// and the update on offer. Each change tells the window (Changed), which then
// reads the new state in the snapshot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/error.hpp"
#include "internal/base/log.hpp"

namespace tarnel::config {
class File;
}

namespace tarnel::agent {

class Session;
class State;
struct UpdateView;

struct DeskParams {
  Logger Log{};
  // Where the choices of start with the session and "Send to" are recorded.
  config::File* Cfg = nullptr;
  // Holds the local pause beside the Tarnel's configuration.
  State* Held = nullptr;
  // The running session, or none: its sending follows the pause at once.
  std::function<std::shared_ptr<Session>()> Current{};
  std::function<void()> Changed{};
};

class Desk {
 public:
  explicit Desk(DeskParams p);
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // Sending stops while either this pause or the Tarnel's is set.
  void SetPaused(bool paused);
  bool Paused() const;

  // The window's switches; both record the choice in config.json. Turning
  // start with the session off or on settles it: the agent never turns it on
  // by itself again.
  Error SetAutostart(bool on);
  Error SetSendTo(bool on);

  // The update on offer (none: no update).
  void SetUpdate(std::shared_ptr<const UpdateView> update);
  std::shared_ptr<const UpdateView> Update() const;

 private:
  void changed() const;

  const DeskParams p_;
  mutable std::mutex mu_;  // the field below
  std::shared_ptr<const UpdateView> update_;
};

}  // namespace tarnel::agent
