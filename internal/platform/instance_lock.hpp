// A lock that one process holds on a file for as long as it lives, so that
// two agents never run on one config folder. The system drops it when the
// process ends, however it ends: a crashed agent leaves no stale lock.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/error.hpp"

namespace tarnel::platform {

// Returned, wrapped, when another process holds the lock.
inline const Error ErrLockHeld = NewError("held by another process");

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates the file if needed and takes its lock without waiting; an error
  // wrapping ErrLockHeld when another process has it.
  static Result<InstanceLock> Take(const std::filesystem::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::platform
