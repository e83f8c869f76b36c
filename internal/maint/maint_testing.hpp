// A private folder for one test, removed with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/platform/powershell.hpp"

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

// The stand-in PowerShell of tests/support/fakeps as the runner's program,
// working in a folder of its own, for the lifetime of the fixture.
class FakePowerShell {
 public:
  FakePowerShell() {
    ::setenv("TARNEL_FAKE_PS_DIR", dir_.path().c_str(), 1);
    platform::powershell::SetProgram(std::string(TARNEL_BINARY_DIR) + "/tests/support/fakeps/powershell");
    Write("rules.json", json::Value::array());
  }
  ~FakePowerShell() {
    platform::powershell::SetProgram("");
    ::unsetenv("TARNEL_FAKE_PS_DIR");
  }
  void Write(const std::string& name, const json::Value& v) { std::ofstream(dir_.path() / name) << v.dump(); }
  // The scripts run so far, in order.
  std::vector<std::string> Scripts() const {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(dir_.path() / "calls")) {
      for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "calls"))
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
      std::ifstream in(f);
      out.push_back(json::Value::parse(in, nullptr, false).value("script", ""));
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace tarnel::maint::testing
