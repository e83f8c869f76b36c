// The window host: the window mode of the program (`tarnel-local run`). Run
// keeps the process alive as a desktop application; the rest are the host's
// own rules, kept apart from any shell so that they can be checked alone.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/snapshot.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::ui {

// The product's own identity for the single instance.
inline constexpr std::string_view kAppID = "com.morvik.tarnel-local";
inline constexpr std::string_view kAppName = "MORVIK Tarnel Local";

// Runs the window until the person quits it; args are the command's
// arguments after the command word.
Error Run(const std::vector<std::string>& args);

// The page's start address from TARNEL_LOCAL_SCREEN ("screen[,drawer]").
std::string startURL();
std::string startURLFor(std::string_view screen_env);
// The single-instance identity: one per configuration folder.
std::string instanceID();
std::string instanceIDFor(std::string_view config_dir_env);
// The arguments that are absolute paths of existing entries other than folders.
std::vector<std::string> filesIn(const std::vector<std::string>& args);

// What a received link asks of the window.
struct LinkAction {
  enum Kind { Ignore, Connect, Edit, EditIncomplete } What = Ignore;
  deeplink::Link Link{};
};
// ui_ready: the UI service object exists (edit links wait for it).
LinkAction linkAction(std::string_view text, bool ui_ready);

// The tray's status line and counts line.
std::string trayStatus(const svc::State& service, const agent::Snapshot& snap);
std::string trayCounts(const agent::Snapshot& snap);

// The pending pairing link and offered files, under one lock, until the page
// takes them.
class Pending {
 public:
  void setLink(deeplink::Link link);
  std::optional<deeplink::Link> takeLink();
  // Appends files (nothing for none) and gives whether any was added.
  bool offer(const std::vector<std::string>& files);
  std::vector<std::string> takeFiles();

 private:
  std::mutex mu_;
  std::optional<deeplink::Link> link_;
  std::vector<std::string> files_;
};

// The `state` push: at most one send per window; a change that falls inside
// the window is not lost but sent once when the window ends, so that the
// page never keeps a state older than the last change.
class Throttle {
 public:
  // send runs outside the lock; schedule(delay, fn) runs fn once after delay
  // (on a task of its own).
  Throttle(const Clock& clock, Duration window, std::function<void()> send,
           std::function<void(Duration, std::function<void()>)> schedule);
  void changed();

 private:
  void trailing();
  const Clock& clock_;
  const Duration window_;
  std::function<void()> send_;
  std::function<void(Duration, std::function<void()>)> schedule_;
  std::mutex mu_;
  std::optional<SysTime> last_;
  bool trailing_pending_ = false;
};

// One OS notification: title and body.
struct Note {
  std::string Title{};
  std::string Body{};
  bool operator==(const Note&) const = default;
};
// The notification an agent event raises, if any.
std::optional<Note> noteFor(std::string_view kind, const std::any& payload);

// Shows OS notifications; failures are the notifier's to swallow.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Show(const std::string& id, const Note& note) = 0;
};
// Raises at most one notification for the event; nothing without a notifier.
void notify(Notifier* notifier, std::string_view kind, const std::any& payload);

}  // namespace tarnel::ui

namespace tarnel::ui {
// An agent event's payload as the page receives it (null when it has none).
json::Ordered eventData(const std::any& payload);
}  // namespace tarnel::ui
