// Wall-clock times as texts: RFC 3339 in and out (fractions trimmed the way
// Go's RFC3339Nano writes them), Unix milliseconds, the local texts the window
// and the notices show, HTTP dates, and Go's duration syntax.
//
// The unset time. A SysTime counts nanoseconds from 1970, so it cannot reach
// year 1; the default SysTime{} (the Unix epoch) stands for the unset time
// instead: it is written "0001-01-01T00:00:00Z", that text reads back as
// SysTime{}, and its Unix milliseconds are those of year 1. A default-made
// record field is therefore unset without further care.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace tarnel::timeutil {

inline constexpr SysTime ZeroTime{};
inline constexpr std::string_view ZeroTimeText = "0001-01-01T00:00:00Z";
// Unix milliseconds of 0001-01-01T00:00:00Z.
inline constexpr int64_t ZeroUnixMilli = -62135596800000;

inline bool IsZero(SysTime t) {
  return t == ZeroTime;
}

enum class Zone { UTC, Local };

// "2026-12-15T08:01:47.123Z": fraction with trailing zeros removed (none when
// whole), "Z" for UTC or the local offset "+01:00". The unset time is always
// ZeroTimeText.
std::string FormatRFC3339Nano(SysTime t, Zone zone = Zone::UTC);
// The same without a fraction: "2026-12-15T08:01:47Z".
std::string FormatRFC3339(SysTime t, Zone zone = Zone::UTC);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fractions past
// nanoseconds are cut. ZeroTimeText (with any offset meaning that instant)
// gives ZeroTime; other times outside 1678..2261 are an error.
Result<SysTime> ParseRFC3339(std::string_view text);

// Milliseconds since 1970 (floored), ZeroUnixMilli for the unset time.
int64_t UnixMilli(SysTime t);
// The inverse; ZeroUnixMilli gives ZeroTime, values past the range are clamped.
SysTime FromUnixMilli(int64_t ms);
int64_t UnixSeconds(SysTime t);  // floored; the seconds of year 1 for the unset time

// Local calendar texts: "15/12/2026 08:01", "15/12", "2026-12".
std::string LocalDateTimeText(SysTime t);
std::string LocalDayMonthText(SysTime t);
std::string LocalYearMonthText(SysTime t);
// strftime-style text of the local time (e.g. "%Y-%m-%d").
std::string FormatLocal(SysTime t, const char* strftime_format);

// The broken-down local time and its offset east of UTC in seconds.
struct LocalParts {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int weekday = 0;  // 0 = Sunday
  int yearday = 0;  // 0 = 1 January
  int offset_seconds = 0;
};
LocalParts Local(SysTime t);
// The SysTime of a local calendar time (as mktime reads it, daylight saving decided by the zone).
Result<SysTime> FromLocal(int year, int month, int day, int hour, int minute, int second);

// HTTP dates. Format writes IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT";
// Parse also reads the obsolete RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT"
// (years 69..99 are 19xx, 00..68 20xx) and asctime "Sun Nov  6 08:49:37 1994".
std::string FormatHTTPDate(SysTime t);
Result<SysTime> ParseHTTPDate(std::string_view text);

// Go's duration syntax: "300ms", "-1.5h", "2h45m", "1m30s", "0"; units ns, us
// (µs, μs), ms, s, m, h. Writing is DurationText of log.hpp.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

namespace detail {
// The platform's local time of a Unix second and its offset east of UTC;
// false when the zone cannot tell.
bool LocalTime(int64_t unix_seconds, std::tm& out, long& offset_seconds);
// mktime: the Unix second of a local calendar time; false when it has none.
bool MakeLocal(std::tm& tm, int64_t& unix_seconds);
}  // namespace detail

}  // namespace tarnel::timeutil
