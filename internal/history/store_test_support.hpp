// A store on a real file in a fresh temporary folder, with the clock held still.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/history/event.hpp"
#include "internal/history/store.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::history::storetest {

// A new folder of the test's own; the test removes it.
inline std::filesystem::path freshDir(const std::string& tag) {
  return ::tarnel::testing::MakeTempDir("tarnel-history-" + tag);
}

// 2026-12-15 08:00:00 UTC.
inline SysTime baseTime() {
  return SysTime(std::chrono::seconds(1797321600));
}

class StoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    SetClock(&clock_);
    dir_ = freshDir("store");
    path_ = (dir_ / "config" / "agent.db").string();
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    SetClock(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void advance(std::chrono::milliseconds d) { clock_.Advance(d); }
  SysTime now() const { return clock_.Now(); }
  static int64_t ms(SysTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  FakeClock clock_{baseTime()};
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

// The account every test record belongs to.
inline constexpr const char* kAcct = "tarnel.example|t1";

// An activity event of that account.
inline Event event(std::string_view kind, std::string ref, std::string title, std::string state = "started") {
  Event e;
  e.AccountID = kAcct;
  e.Kind = std::string(kind);
  e.Ref = std::move(ref);
  e.Title = std::move(title);
  e.State = std::move(state);
  return e;
}

}  // namespace tarnel::history::storetest
