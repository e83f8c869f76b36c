// The service's side of service.json: what the agent publishes and when.
// Outside the service nothing is written. The record is built from the
// agent's own state (given as a function), the self-update state and the
// printers of the last accepted sweep, each kept here under a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/base/log.hpp"
#include "internal/svcstatus/svcstatus.hpp"

namespace tarnel::agent {

class ServiceStatus {
 public:
  struct Options {
    bool Service = false;
    std::filesystem::path Folder;  // empty: the status file's default folder
    Logger Log;
    const Clock* Time = nullptr;  // the process clock when null
    // The agent's part: paired, workspace, device name, paused, the fleet
    // switch. Taken under the agent's own locks, none held here.
    std::function<svcstatus::Status()> Base;
    // The running build's version and executable.
    std::string Version;
    std::string Exe;
  };
  explicit ServiceStatus(Options o);

  // Publishes the status; contact: the Tarnel was just heard from.
  void Publish(bool contact);
  // A sweep's report was accepted with this many printers found.
  void SweepReported(int64_t found);
  // The self-update state was replaced.
  void SelfUpdate(std::optional<svcstatus::Update> u);

  svcstatus::Writer& Writer() { return writer_; }

 private:
  const Options o_;
  svcstatus::Writer writer_;
  mutable std::mutex update_mu_;
  std::optional<svcstatus::Update> update_;
  mutable std::mutex fleet_mu_;
  std::optional<int64_t> found_;
};

}  // namespace tarnel::agent
