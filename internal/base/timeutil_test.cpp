/*
 * Checks the time texts against literal strings and against instants built from calendar fields.
 * Most tests walk a table of cases and print the text of the one that fails. Tests of local time
 * put a ZoneGuard in front, so their results do not depend on the machine's zone. The cases gather
 * at the edges: times before 1970, the unset time, the ends of the range and text that is almost
 * well formed.
 */
#include "internal/base/timeutil.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnel::timeutil {
namespace {

using namespace std::chrono;

// Builds expected instants without the parser. It shares DaysFromCivil with the code under test,
// so the literal texts in the cases are what pins the calendar itself.
SysTime utc(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return SysTime(duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(ns)));
}

// Runs a test body with TZ set, restoring the zone after.
class ZoneGuard {
 public:
  // tzset makes the C library take up the new TZ, since localtime_r need not reread it. The old
  // value is copied first because setenv may invalidate the pointer getenv returned.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    // An empty old_ stands for a TZ that was not set, so the variable is removed. Two guards in
    // one test unwind in reverse order: the later one puts back the zone of the earlier, which
    // then restores the original.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// The 1969 case holds -0.5 s, which must floor to second -1 plus 500000000 ns; rounding towards
// zero would give the wrong second.
TEST(TimeutilRFC3339, FormatsAsGoDoes) {
  struct Case {
    SysTime t;
    std::string nano, plain;
  } cases[] = {
      {utc(2026, 12, 15, 8, 1, 47), "2026-12-15T08:01:47Z", "2026-12-15T08:01:47Z"},
      {utc(2026, 12, 15, 8, 1, 47, 123000000), "2026-12-15T08:01:47.123Z", "2026-12-15T08:01:47Z"},
      {utc(2026, 12, 15, 8, 1, 47, 100), "2026-12-15T08:01:47.0000001Z", "2026-12-15T08:01:47Z"},
      {utc(2026, 12, 15, 8, 1, 47, 123456789), "2026-12-15T08:01:47.123456789Z", "2026-12-15T08:01:47Z"},
      {utc(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {utc(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {ZeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
  }
}

TEST(TimeutilRFC3339, LocalOffset) {
  // These zone texts count hours west of UTC as positive: CET-1 is one hour east, EST5 five hours
  // west. The rules after CEST switch in March and October, so July gets +02:00.
  ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRFC3339Nano(utc(2026, 12, 15, 7, 1, 47, 5000000), Zone::Local),
            "2026-12-15T08:01:47.005+01:00");
  EXPECT_EQ(FormatRFC3339(utc(2026, 7, 1, 10, 0, 0), Zone::Local), "2026-07-01T12:00:00+02:00");
  // The unset time stays in UTC whatever the zone.
  EXPECT_EQ(FormatRFC3339Nano(ZeroTime, Zone::Local), "0001-01-01T00:00:00Z");
  ZoneGuard west("EST5");
  EXPECT_EQ(FormatRFC3339(utc(2026, 1, 1, 3, 30, 0), Zone::Local), "2025-12-31T22:30:00-05:00");
}

// A tenth fraction digit is dropped, and offsets are taken off: 08:01:47.5-03:30 is 11:31:47.5 in
// UTC. Year 1 reached through +01:00 must still give ZeroTime.
TEST(TimeutilRFC3339, Parses) {
  struct Case {
    std::string text;
    SysTime want;
  } cases[] = {
      {"2026-12-15T08:01:47Z", utc(2026, 12, 15, 8, 1, 47)},
      {"2026-12-15T08:01:47.123Z", utc(2026, 12, 15, 8, 1, 47, 123000000)},
      {"2026-12-15T08:01:47.123456789Z", utc(2026, 12, 15, 8, 1, 47, 123456789)},
      {"2026-12-15T08:01:47.1234567891Z", utc(2026, 12, 15, 8, 1, 47, 123456789)},
      {"2026-12-15T08:01:47+01:00", utc(2026, 12, 15, 7, 1, 47)},
      {"2026-12-15T08:01:47.5-03:30", utc(2026, 12, 15, 11, 31, 47, 500000000)},
      {"0001-01-01T00:00:00Z", ZeroTime},
      {"0001-01-01T01:00:00+01:00", ZeroTime},
      {"1970-01-01T00:00:00.000000001Z", SysTime(nanoseconds(1))},
  };
  for (const auto& c : cases) {
    Result<SysTime> t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

// Most texts break one rule, such as a missing zone, 29 February in 2026 or an offset without its
// colon. Year 0500 is well formed but lies outside the range of a SysTime.
TEST(TimeutilRFC3339, RejectsMalformed) {
  for (std::string text :
       {"", "2026-12-15", "2026-12-15 08:01:47Z", "2026-12-15T08:01:47", "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T08:60:00Z", "2026-12-15T08:01:60Z",
        "2026-12-15T08:01:47.Z", "2026-12-15T08:01:47+0100", "2026-12-15T08:01:47+25:00",
        "2026-12-15T08:01:47Zjunk", "0500-01-01T00:00:00Z", "2026-12-15t08:01:47z"}) {
    Result<SysTime> t = ParseRFC3339(text);
    EXPECT_FALSE(t) << text;
    // error() is read only when there is one, so an unexpected success fails the check above and
    // the loop goes on.
    if (!t) {
      EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

// A fraction of 1 ns needs the full nine digits to survive, and 1900 takes the path for negative
// seconds.
TEST(TimeutilRFC3339, RoundTrip) {
  for (SysTime t : {utc(2026, 12, 15, 8, 1, 47, 123456789), utc(1900, 1, 1, 0, 0, 0),
                    utc(2200, 6, 30, 23, 59, 59, 1), ZeroTime}) {
    auto back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(TimeutilUnix, Milliseconds) {
  // 123999999 ns must be cut to 123 ms, not rounded to 124.
  EXPECT_EQ(UnixMilli(utc(2026, 12, 15, 8, 1, 47, 123999999)), 1797321707123);
  // Before 1970 the milliseconds floor, as Go's UnixMilli does.
  EXPECT_EQ(UnixMilli(SysTime(nanoseconds(-1))), -1);
  EXPECT_EQ(UnixMilli(ZeroTime), ZeroUnixMilli);
  EXPECT_EQ(FromUnixMilli(ZeroUnixMilli), ZeroTime);
  EXPECT_EQ(FromUnixMilli(1797321707123), utc(2026, 12, 15, 8, 1, 47, 123000000));
  EXPECT_EQ(FromUnixMilli(-1), SysTime(milliseconds(-1)));
  EXPECT_EQ(UnixSeconds(ZeroTime), -62135596800);
  EXPECT_EQ(UnixSeconds(SysTime(milliseconds(-1))), -1);
  // Far past the range: clamped, not wrapped around.
  EXPECT_GT(FromUnixMilli(INT64_MAX), utc(2260, 1, 1, 0, 0, 0));
  // The bounds lie a few years inside the clamped ends, so the check does not depend on the exact
  // limit.
  EXPECT_LT(FromUnixMilli(INT64_MIN + 1), utc(1680, 1, 1, 0, 0, 0));
}

TEST(TimeutilLocal, Texts) {
  ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Second 59 shows that the minute is cut and not rounded up; FromLocal gets it back below to
  // reach the same instant.
  SysTime t = utc(2026, 12, 15, 7, 1, 59);
  EXPECT_EQ(LocalDateTimeText(t), "15/12/2026 08:01");
  EXPECT_EQ(LocalDayMonthText(t), "15/12");
  // 23:30 UTC on 31 December is 00:30 on 1 January in this zone, so month and year both move on.
  EXPECT_EQ(LocalYearMonthText(utc(2026, 12, 31, 23, 30, 0)), "2027-01");
  EXPECT_EQ(FormatLocal(t, "%Y-%m-%d %H:%M"), "2026-12-15 08:01");
  LocalParts p = Local(utc(2026, 7, 1, 10, 0, 0));
  EXPECT_EQ(p.hour, 12);
  EXPECT_EQ(p.offset_seconds, 7200);
  EXPECT_EQ(p.weekday, 3);  // a Wednesday
  auto back = FromLocal(2026, 12, 15, 8, 1, 59);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(TimeutilHTTP, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(utc(1994, 11, 6, 8, 49, 37)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(utc(2026, 12, 15, 8, 1, 47, 999000000)), "Tue, 15 Dec 2026 08:01:47 GMT");
}

TEST(TimeutilHTTP, ParsesTheThreeForms) {
  SysTime want = utc(1994, 11, 6, 8, 49, 37);
  // The two asctime texts differ in the day's padding, a space or a zero, and must give the same
  // instant.
  for (std::string text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t) << text << ": " << t.error().Text();
    EXPECT_EQ(*t, want) << text;
  }
  auto y2k = ParseHTTPDate("Thursday, 01-Jan-26 00:00:00 GMT");
  ASSERT_TRUE(y2k);
  EXPECT_EQ(*y2k, utc(2026, 1, 1, 0, 0, 0));
  auto late = ParseHTTPDate("Wed Dec 15 08:01:47 2026");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, utc(2026, 12, 15, 8, 1, 47));
  // 31 Nov fits the first layout and fails on the calendar; the last text fails on its trailing
  // space.
  for (std::string text :
       {"", "120", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 CET",
        "Sun, 31 Nov 1994 08:49:37 GMT", "sun, 06 nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_FALSE(ParseHTTPDate(text)) << text;
  }
}

// The last two cases are the ends of int64: the negative one reaches one nanosecond further than
// the positive.
TEST(TimeutilDuration, ParsesGoSyntax) {
  struct Case {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"30s", 30'000'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"2h45m", 9'900'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+5s", 5'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"10us", 10'000},
      {"10\xC2\xB5s", 10'000},
      {"10\xCE\xBCs", 10'000},
      {"7ns", 7},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(TimeutilDuration, RejectsWithGoMessages) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"30", "time: missing unit in duration \"30\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1s 2s", "time: unknown unit \"s \" in duration \"1s 2s\""},
  };
  // The messages are compared whole, so their wording and quoting are part of what is tested.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace tarnel::timeutil
