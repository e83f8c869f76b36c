// Included by one file of each test program that starts agents: the program never reaches the machine-wide
// folders (the service's status file, the service's state): unless a caller chose one, the process gets a
// PROGRAMDATA of its own, removed when it ends. Tests that need a particular one still set their own.
#pragma once

#ifndef _WIN32
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "internal/base/sysenv.hpp"
#include "tests/support/tempdir.hpp"

namespace {

struct OwnProgramData {
  std::string made;
  OwnProgramData() {
    if (!tarnel::sysenv::Getenv("PROGRAMDATA").empty()) return;
    made = tarnel::testing::Utf8(tarnel::testing::MakeTempDir("tarnel-programdata"));
    ::setenv("PROGRAMDATA", made.c_str(), 1);
  }
  ~OwnProgramData() {
    if (made.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(tarnel::testing::PathOf(made), ec);
  }
};

const OwnProgramData own_programdata_of_this_process;

}  // namespace
#endif
