// An advisory lock between processes that save the same configuration folder,
// held on a lock file beside config.json for the length of one save.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/error.hpp"

namespace tarnel::config {

class SaveLock {
 public:
  SaveLock() = default;
  ~SaveLock();
  SaveLock(SaveLock&& o) noexcept;
  SaveLock& operator=(SaveLock&&) = delete;
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

  // Takes the lock on path (created 0600 when missing), waiting a few seconds
  // at most for another process to finish its save.
  static Result<SaveLock> Take(const std::filesystem::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::config
