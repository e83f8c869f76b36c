// What a host gives the agent when it makes it: its mode, its hooks and the
// operations it replaces. Unset hooks and factories leave the agent's own.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/feature.hpp"
#include "internal/agent/intake.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/print/queues.hpp"
#include "internal/realtime/realtime.hpp"

namespace tarnel::config {
class Secrets;
}
namespace tarnel::edit {
struct Request;
}
namespace tarnel::printer {
class Registrar;
}

namespace tarnel::agent {

// Every wait and period of the agent's own that is not the Tarnel's to set.
struct Timings {
  int FirstPullAttempts = 3;
  Duration FirstPullPause = std::chrono::seconds(3);
  Duration DefaultHeartbeat = std::chrono::seconds(60);
  Duration Housekeeping = std::chrono::hours(6);
  // After the secret store failed for another reason than a missing token.
  Duration SecretRetry = std::chrono::seconds(30);
  std::chrono::milliseconds PruneAge = std::chrono::hours(24 * 90);
};

struct Options {
  // The service's run: token from the config folder, no set-up of a person's session.
  bool Service = false;
  // Unset: the process's default logger.
  std::optional<Logger> Log{};
  // Something the window shows has changed. Called from many tasks.
  std::function<void()> OnChange{};
  // An event for the host: its kind and payload. Called from many tasks.
  std::function<void(const std::string& kind, const std::any& payload)> OnEvent{};
  // Folder of the service status file; empty: that subsystem's default.
  std::string StatusDir{};

  // Unset: the secret store that suits the service flag.
  std::shared_ptr<config::Secrets> Secrets{};
  WatcherFactory NewWatcher{};
  UploaderFactory NewUploader{};
  // Turns one of the Tarnel's intake jobs into the account's local record.
  std::function<history::Job(const api::Job& job, const std::string& account_id)> Mirror{};
  // Opens the push channel's connection; unset: the client's own.
  realtime::DialFunc DialRealtime{};
  // By feature name: replaces the feature's own factory.
  FeatureFactories Features{};
  // Unset: the print backend's queue enumeration (and then only that
  // enumeration gives the capabilities too).
  std::function<std::vector<print::Info>()> Enumerate{};
  Timings Timing{};
  // Runs this program with administrator rights for a person's install (the
  // window sets it); unset: a person's install fails for want of it.
  std::function<Error(const Context& ctx, const std::vector<std::string>& args)> Elevate{};
  // The virtual printer's registrar and list of the computer's other
  // printers; unset: this platform's.
  std::shared_ptr<printer::Registrar> PrinterRegistrar{};
  std::function<std::vector<std::string>(const Context& ctx)> OtherPrinters{};

  // Editing hooks, read when the edit manager is made; unset: the edit
  // module's own in-use test and opener, and no confirmation (nothing is opened).
  std::function<bool(const std::string& path)> EditInUse{};
  std::function<Error(const std::string& path)> EditOpen{};
  std::function<bool(const edit::Request&)> EditConfirm{};
};

}  // namespace tarnel::agent
