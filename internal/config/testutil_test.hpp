// Helpers shared by the config tests: a temporary folder and environment
// variables restored at the end of a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace tarnel::config::testing {

using ::tarnel::testing::TempDir;

// Sets or unsets variables for the length of a scope.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Times in the golden files are written at an offset of +01:00: their tests
// run in that zone.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    env_->Set("TZ", "CET-1");
    tzset();
  }
  void TearDown() override {
    env_.reset();
    tzset();
  }
  std::optional<EnvGuard> env_;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::filesystem::path Testdata(const char* name) {
  return std::filesystem::path(TARNEL_SOURCE_DIR) / "internal/config/testdata" / name;
}

}  // namespace tarnel::config::testing
