// A private folder for one test, removed with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "internal/base/timeutil.hpp"

namespace tarnel::maint::testing {

// The moment the tests' clocks start at.
inline const SysTime kStart = timeutil::ParseRFC3339("2026-12-15T10:00:00Z").value();
// The present of the tests whose clock stands still.
inline const SysTime kNow = kStart;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tarnel-maint-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnel::maint::testing
