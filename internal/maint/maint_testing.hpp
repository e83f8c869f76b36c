// A private folder for one test, removed with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "internal/base/timeutil.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::maint::testing {

// The moment the tests' clocks start at.
inline const SysTime kStart = timeutil::ParseRFC3339("2026-12-15T10:00:00Z").value();
// The present of the tests whose clock stands still.
inline const SysTime kNow = kStart;

using ::tarnel::testing::TempDir;

}  // namespace tarnel::maint::testing
