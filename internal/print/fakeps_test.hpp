// The stand-in PowerShell of tests/support/fakeps driven from a test: a
// temporary folder with its rules, named as the runner's program for the
// lifetime of the fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/platform/powershell.hpp"

namespace tarnel::print::testing {

// One recorded run: the arguments the program got and the text of the script.
struct PsCall {
  std::vector<std::string> args;
  std::string script;
};

class FakePowerShell {
 public:
  FakePowerShell() {
    // The process id keeps parallel test programs apart and the counter keeps fixtures of one
    // process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnel-fakeps-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // A folder left by an earlier process with the same id would bring its recorded calls along.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("TARNEL_FAKE_PS_DIR", dir_.c_str(), 1);
    platform::powershell::SetProgram(Program());
    // An empty list, so that rules.json exists even for a test that sets no rules. The folder has
    // to be there first.
    Rules(json::Value::array());
  }
  ~FakePowerShell() {
    platform::powershell::SetProgram("");
    ::unsetenv("TARNEL_FAKE_PS_DIR");
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string Program() { return std::string(TARNEL_BINARY_DIR) + "/tests/support/fakeps/powershell"; }
  static std::string Fixture(const std::string& name) {
    return std::string(TARNEL_SOURCE_DIR) + "/tests/support/pwsh/fixtures/" + name;
  }

  // rules: the list of rules.json (see tests/support/fakeps/main.cpp).
  void Rules(const json::Value& rules) { std::ofstream(dir_ / "rules.json") << rules.dump(); }

  std::vector<PsCall> Calls() const {
    std::vector<std::filesystem::path> files;
    // No calls folder gives an empty list, not an exception.
    if (std::filesystem::exists(dir_ / "calls")) {
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "calls")) files.push_back(e.path());
    }
    // A directory is listed in no set order, so the calls come back in the order of their file
    // names.
    std::sort(files.begin(), files.end());
    std::vector<PsCall> calls;
    for (const auto& f : files) {
      std::ifstream in(f);
      std::stringstream s;
      s << in.rdbuf();
      auto v = json::Value::parse(s.str());
      calls.push_back({v["args"].get<std::vector<std::string>>(), v["script"].get<std::string>()});
    }
    return calls;
  }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace tarnel::print::testing
