/*
 * Builds the service's status record from the agent's state and the two values kept here, and
 * hands it to the writer; a new value is stored first and then published.
 */
#include "internal/agent/service_status.hpp"

namespace tarnel::agent {

ServiceStatus::ServiceStatus(Options o)
    : o_(std::move(o)), writer_({.Folder = o_.Folder, .Log = o_.Log, .Time = o_.Time}) {}

void ServiceStatus::Publish(bool contact) {
  if (!o_.Service) return;
  if (contact) writer_.Contact();
  svcstatus::Status next = o_.Base ? o_.Base() : svcstatus::Status{};
  next.Version = o_.Version;
  next.SelfUpdate = o_.Version != "0.0.0-dev";
  next.Exe = o_.Exe;
  {
    std::lock_guard lock(update_mu_);
    next.Update = update_;
  }
  {
    std::lock_guard lock(fleet_mu_);
    next.PrintersFound = found_;
  }
  // Not an error to handle here: the writer logs one warning per run of failures.
  [[maybe_unused]] bool written = writer_.Publish(std::move(next));
}

void ServiceStatus::SweepReported(int64_t found) {
  {
    // The block releases the lock before Publish, which takes fleet_mu_ itself: a std::mutex is
    // not recursive, so holding it here would deadlock.
    std::lock_guard lock(fleet_mu_);
    found_ = found;
  }
  Publish(true);
}

void ServiceStatus::SelfUpdate(std::optional<svcstatus::Update> u) {
  {
    std::lock_guard lock(update_mu_);
    update_ = std::move(u);
  }
  Publish(false);
}

}  // namespace tarnel::agent
