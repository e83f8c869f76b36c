// The service's self-update: some minutes after the service starts and then
// once a day it checks the Tarnel for a newer release and hands a verified
// installer to the updater copy. Its state ("installing", "failed") is
// published in the service's status file and becomes a notice.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/log.hpp"
#include "internal/notice/notice.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "internal/update/update.hpp"

namespace tarnel::update {

class ServiceSelfUpdate {
 public:
  struct Options {
    std::filesystem::path Dir;  // the service's configuration folder
    Logger Log;
    // The client of release checks (no account token: the query needs none).
    std::function<api::Client()> Client;
    // Unset: ServiceFirstCheck; then one check every Every.
    std::function<Duration()> FirstDelay{};
    Duration Every = std::chrono::hours(24);
    // Unset: the updater's own check.
    std::function<update::Check(const Context&, Updater&)> Check{};
    // Unset: StartServiceUpdate.
    std::function<Error(const std::filesystem::path& installer, std::string_view version,
                        const std::filesystem::path& dir, const Logger& log)>
        Install{};
    // Prepares each check's updater (tests: the release key, the version).
    std::function<void(Updater&)> Prepare{};
    // The running build's version; api::kProgramVersion when empty.
    std::string BuildVersion{};
    // The folder of the running executable; unset: that of ExecutablePath.
    std::function<std::optional<std::filesystem::path>()> ExeDir{};
    // The state was replaced (republish the status, tell the window).
    std::function<void()> Changed{};
    const Clock* Time = nullptr;  // the process clock when null
  };

  explicit ServiceSelfUpdate(Options o) : o_(std::move(o)) {}

  // The loop of the service's life; returns at once in a development build.
  void Run(const Context& ctx);
  // One check and, with a verified installer ready, the hand-over.
  void Once(const Context& ctx);
  // The result the last install left for the folder.
  void TakeUpdateResult();
  void Set(std::optional<svcstatus::Update> u);
  std::optional<svcstatus::Update> View() const;
  std::vector<notice::Notice> Notices() const;

 private:
  SysTime now() const;
  std::string version() const;
  const Options o_;
  mutable std::mutex mu_;
  std::optional<svcstatus::Update> state_;
};

// Whether a person's window leaves updates to the service: never in the
// service itself; a status read from status_dir that says self_update and
// paired, written less than 15 minutes before now.
bool ServiceInstallsUpdates(bool service, const std::filesystem::path& status_dir, SysTime now);

}  // namespace tarnel::update
