/*
 * Checks the local-time functions and the shared formatting and parsing against the Windows C
 * runtime. ZoneGuard sets TZ and calls _tzset, so the runtime's zone is fixed while a test body
 * runs and put back afterwards.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "internal/base/timeutil.hpp"

namespace tarnel::timeutil {
namespace {

using namespace std::chrono;

SysTime utc(int y, int mo, int d, int h, int mi, int s) {
  int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return SysTime(duration_cast<SysTime::duration>(seconds(secs)));
}

// The C runtime's zone for the test's body, taken from TZ as the runtime reads it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    _putenv_s("TZ", tz);
    _tzset();
  }
  ~ZoneGuard() {
    // _putenv_s with an empty value removes the variable, so a TZ that was not set before ends up
    // unset again.
    _putenv_s("TZ", old_.c_str());
    _tzset();
  }

 private:
  std::string old_;
};

TEST(TimeutilWindows, LocalTimeAndItsOffset) {
  ZoneGuard tz("EST5");
  EXPECT_EQ(FormatRFC3339(utc(2026, 1, 1, 3, 30, 0), Zone::Local), "2025-12-31T22:30:00-05:00");
  // The second guard replaces the first zone until the end of the test. JST-9 is nine hours east,
  // so 20:00 UTC falls on 05:00 of the next day, and FromLocal must undo that.
  ZoneGuard east("JST-9");
  EXPECT_EQ(FormatRFC3339(utc(2026, 12, 15, 20, 0, 0), Zone::Local), "2026-12-16T05:00:00+09:00");
  EXPECT_EQ(FormatRFC3339Nano(ZeroTime, Zone::Local), "0001-01-01T00:00:00Z");
  auto back = FromLocal(2026, 12, 16, 5, 0, 0);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, utc(2026, 12, 15, 20, 0, 0));
}

TEST(TimeutilWindows, ParsesAndFormatsAsElsewhere) {
  auto t = ParseRFC3339("2026-12-15T08:01:47.123+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T07:01:47.123Z");
  EXPECT_FALSE(ParseRFC3339("2026-12-15 08:01:47"));
  EXPECT_EQ(FormatHTTPDate(utc(2026, 12, 15, 8, 1, 47)), "Tue, 15 Dec 2026 08:01:47 GMT");
  EXPECT_EQ(UnixMilli(FromUnixMilli(1781510507123)), 1781510507123);
}

}  // namespace
}  // namespace tarnel::timeutil
