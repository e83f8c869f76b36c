/*
 * Turns instants into calendar texts and back with integer day arithmetic. On the way out a
 * SysTime is split into floored seconds and nanoseconds, the seconds into days and a remainder,
 * and the days into year, month and day. On the way in a Scanner walks the text and keeps one
 * failure flag, and makeTime then checks the fields and builds the instant. Local times go through
 * the platform's detail functions, with UTC as the fallback when reading an instant. ParseDuration
 * stands apart and sums its parts as unsigned nanoseconds before it applies the sign.
 */
#include "internal/base/timeutil.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <ctime>
#include <limits>

namespace tarnel::timeutil {

namespace {

using namespace std::chrono;

constexpr int64_t kZeroUnixSeconds = -62135596800;
constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds a SysTime can hold on either side of 1970.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;

constexpr std::array<std::string_view, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDayLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthShort = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole seconds (floored) and the nanoseconds past them.
void splitTime(SysTime t, int64_t& secs, int64_t& nanos) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  secs = ns / kNanosPerSecond;
  nanos = ns % kNanosPerSecond;
  // Division rounds towards zero, so a time before 1970 needs a borrow: -1 ns gives 0 s and -1 ns,
  // which becomes -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs--;
  }
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysIn(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::string formatRFC3339(SysTime t, Zone zone, bool with_fraction) {
  if (IsZero(t)) return std::string(ZeroTimeText);
  int64_t secs = 0, nanos = 0;
  splitTime(t, secs, nanos);
  int offset = zone == Zone::Local ? Local(t).offset_seconds : 0;
  int64_t local = secs + offset;
  // Floors to whole days so that rem stays in 0..86399: local = -1 gives day -1 and rem 86399,
  // which is 23:59:59 on 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rem = local - days * 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (with_fraction && nanos) {
    // Padded to nine digits so that leading zeros survive: 5000000 becomes "005000000" and is cut
    // to "005". The test for nonzero nanos keeps the trimming loop from emptying the string.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Tests the offset and not the zone, so a local time that coincides with UTC is written with Z
  // too.
  if (offset == 0) {
    out += "Z";
  } else {
    int a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  // Goes false at the first mismatch and is not set back, so a caller can read a whole layout and
  // test it once at the end.
  bool ok = true;

  bool done() const { return i >= s.size(); }
  // Exactly n digits.
  int digits(size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  // One or two digits.
  int digits12() {
    int v = digits(1);
    if (ok && i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    return v;
  }
  void lit(std::string_view l) {
    if (s.substr(i, l.size()) == l) {
      i += l.size();
    } else {
      ok = false;
    }
  }
  // One of names, exactly as written; its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    // The first entry that starts the remaining text wins, so "Sunday" matches "Sun" in kDayShort
    // and the literal after it then fails. The 0 returned on failure is also a valid index, so
    // callers must look at ok.
    for (size_t k = 0; k < N; k++) {
      if (s.substr(i, names[k].size()) == names[k]) {
        i += names[k].size();
        return static_cast<int>(k);
      }
    }
    ok = false;
    return 0;
  }
};

// The instant of a UTC calendar time, checked against the calendar and the
// range a SysTime holds.
Result<SysTime> makeTime(std::string_view text, int64_t year, int month, int day, int hour, int minute,
                         int second, int64_t nanos, int offset_seconds) {
  auto bad = [&](std::string_view what) { return Fail(Errorf("parsing time %q: %s", text, what)); };
  // Must precede the day check, where daysIn uses the month as a table index.
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month))) {
    return bad("day out of range");
  }
  // Upper bounds are enough for the clock fields, as they come from digit runs and cannot be
  // negative. A leap second, 23:59:60, is refused.
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset_seconds;
  // Has to come before the range check, which year 1 would fail.
  if (secs == kZeroUnixSeconds && nanos == 0) return ZeroTime;
  // kMaxSeconds is one less than the whole seconds that fit, so the product below plus up to
  // 999999999 ns cannot overflow.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return bad("year outside the range this program handles");
  return SysTime(duration_cast<SysTime::duration>(nanoseconds(secs * kNanosPerSecond + nanos)));
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends a year and the month lengths follow one
  // formula. January and February therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: for the first of the month, March gives (0 + 2) / 5 = 0 and April (153 +
  // 2) / 5 = 31. The -3 wraps in unsigned arithmetic and the sum still comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01, for which the first two terms give 4 * 146097 +
  // 135080 = 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. For 1970-01-01 doe is 135080,
  // and (135080 - 92 + 3 - 0) / 365 = 369, which is 1969 in years counted from March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2);
}

std::string FormatRFC3339Nano(SysTime t, Zone zone) {
  return formatRFC3339(t, zone, true);
}
std::string FormatRFC3339(SysTime t, Zone zone) {
  return formatRFC3339(t, zone, false);
}

Result<SysTime> ParseRFC3339(std::string_view text) {
  Scanner sc{text};
  int year = sc.digits(4);
  sc.lit("-");
  int month = sc.digits(2);
  sc.lit("-");
  int day = sc.digits(2);
  sc.lit("T");
  int hour = sc.digits(2);
  sc.lit(":");
  int minute = sc.digits(2);
  sc.lit(":");
  int second = sc.digits(2);
  int64_t nanos = 0;
  if (sc.ok && !sc.done() && text[sc.i] == '.') {
    sc.i++;
    size_t start = sc.i;
    int64_t scale = kNanosPerSecond;
    while (!sc.done() && text[sc.i] >= '0' && text[sc.i] <= '9') {
      // The first digit counts 100000000 ns and the ninth 1, so ".123" adds up to 123000000.
      // Further digits are consumed without changing the value.
      if (scale > 1) {
        scale /= 10;
        nanos += (text[sc.i] - '0') * scale;
      }
      sc.i++;
    }
    if (sc.i == start) sc.ok = false;
  }
  int offset = 0;
  if (sc.ok && !sc.done() && text[sc.i] == 'Z') {
    sc.i++;
  } else if (sc.ok && !sc.done() && (text[sc.i] == '+' || text[sc.i] == '-')) {
    int sign = text[sc.i++] == '-' ? -1 : 1;
    int oh = sc.digits(2);
    sc.lit(":");
    int om = sc.digits(2);
    if (sc.ok && (oh > 23 || om > 59))
      return Fail(Errorf("parsing time %q: time zone offset out of range", text));
    offset = sign * (oh * 3600 + om * 60);
  } else {
    sc.ok = false;
  }
  if (!sc.ok || !sc.done()) return Fail(Errorf("parsing time %q: not an RFC 3339 time", text));
  return makeTime(text, year, month, day, hour, minute, second, nanos, offset);
}

int64_t UnixSeconds(SysTime t) {
  if (IsZero(t)) return kZeroUnixSeconds;
  int64_t secs = 0, nanos = 0;
  splitTime(t, secs, nanos);
  return secs;
}

int64_t UnixMilli(SysTime t) {
  if (IsZero(t)) return ZeroUnixMilli;
  int64_t secs = 0, nanos = 0;
  splitTime(t, secs, nanos);
  // nanos is not negative here, so the sum floors: -1 ns gives -1000 + 999 = -1.
  return secs * 1000 + nanos / 1000000;
}

SysTime FromUnixMilli(int64_t ms) {
  if (ms == ZeroUnixMilli) return ZeroTime;
  constexpr int64_t kMax = kMaxSeconds * 1000;
  // Clamps before the conversion, because milliseconds near the int64 limits would overflow as
  // nanoseconds. ZeroUnixMilli lies outside the clamp and so has to be handled first.
  if (ms > kMax) ms = kMax;
  if (ms < -kMax) ms = -kMax;
  return SysTime(duration_cast<SysTime::duration>(milliseconds(ms)));
}

LocalParts Local(SysTime t) {
  int64_t secs = 0, nanos = 0;
  splitTime(t, secs, nanos);
  std::tm tm{};
  long offset = 0;
  LocalParts p;
  if (!detail::LocalTime(secs, tm, offset)) {
    // No zone information: read it as UTC.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rem = secs - days * 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    p.year = static_cast<int>(y);
    p.month = static_cast<int>(m);
    p.day = static_cast<int>(d);
    p.hour = static_cast<int>(rem / 3600);
    p.minute = static_cast<int>((rem / 60) % 60);
    p.second = static_cast<int>(rem % 60);
    // days % 7 lies in -6..6; adding 11 makes it positive and puts day 0 on 4. Day -1 gives 10 % 7
    // = 3, a Wednesday.
    p.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    p.yearday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
    return p;
  }
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  p.weekday = tm.tm_wday;
  p.yearday = tm.tm_yday;
  p.offset_seconds = static_cast<int>(offset);
  return p;
}

Result<SysTime> FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out daylight saving; the 0 from tm{} would claim standard
  // time.
  tm.tm_isdst = -1;
  int64_t secs = 0;
  // The fields go in unchecked: mktime carries any excess over, so 32 January is read as 1
  // February.
  if (!detail::MakeLocal(tm, secs)) {
    return Fail(Errorf("local time %04d-%02d-%02d %02d:%02d:%02d cannot be represented", year, month, day,
                       hour, minute, second));
  }
  return SysTime(duration_cast<SysTime::duration>(seconds(secs)));
}

std::string FormatLocal(SysTime t, const char* strftime_format) {
  LocalParts p = Local(t);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  tm.tm_wday = p.weekday;
  tm.tm_yday = p.yearday;
  char buf[256];
  // strftime returns 0 when the text and its terminator do not fit in buf, and the result is then
  // an empty string.
  size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

std::string LocalDateTimeText(SysTime t) {
  LocalParts p = Local(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", p.day, p.month, p.year, p.hour, p.minute);
}

std::string LocalDayMonthText(SysTime t) {
  LocalParts p = Local(t);
  return fmt::format("{:02d}/{:02d}", p.day, p.month);
}

std::string LocalYearMonthText(SysTime t) {
  LocalParts p = Local(t);
  return fmt::format("{:04d}-{:02d}", p.year, p.month);
}

std::string FormatHTTPDate(SysTime t) {
  int64_t secs = 0, nanos = 0;
  // The unset time comes out as "Mon, 01 Jan 0001 00:00:00 GMT" and not as the epoch it is stored
  // as.
  if (IsZero(t)) {
    secs = kZeroUnixSeconds;
  } else {
    splitTime(t, secs, nanos);
  }
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  int64_t wd = ((days % 7) + 11) % 7;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayShort[wd], d, kMonthShort[m - 1], y,
                     rem / 3600, (rem / 60) % 60, rem % 60);
}

Result<SysTime> ParseHTTPDate(std::string_view text) {
  auto clock = [](Scanner& sc, int& h, int& mi, int& s) {
    h = sc.digits(2);
    sc.lit(":");
    mi = sc.digits(2);
    sc.lit(":");
    s = sc.digits(2);
  };
  auto gmt = [](Scanner& sc) {
    if (sc.s.substr(sc.i) == "GMT" || sc.s.substr(sc.i) == "UTC") {
      sc.i += 3;
    } else {
      sc.ok = false;
    }
  };
  // Each layout below starts a fresh Scanner at the beginning of the text and overwrites these
  // three. Once a layout fits, the answer of makeTime is final, so 31 Nov is reported as a day out
  // of range.
  int h = 0, mi = 0, s = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    Scanner sc{text};
    sc.name(kDayShort);
    sc.lit(", ");
    int day = sc.digits(2);
    sc.lit(" ");
    int mon = sc.name(kMonthShort);
    sc.lit(" ");
    int year = sc.digits(4);
    sc.lit(" ");
    clock(sc, h, mi, s);
    sc.lit(" ");
    gmt(sc);
    if (sc.ok && sc.done()) return makeTime(text, year, mon + 1, day, h, mi, s, 0, 0);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    Scanner sc{text};
    sc.name(kDayLong);
    sc.lit(", ");
    int day = sc.digits(2);
    sc.lit("-");
    int mon = sc.name(kMonthShort);
    sc.lit("-");
    int yy = sc.digits(2);
    sc.lit(" ");
    clock(sc, h, mi, s);
    sc.lit(" ");
    gmt(sc);
    if (sc.ok && sc.done())
      return makeTime(text, yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, mi, s, 0, 0);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    Scanner sc{text};
    sc.name(kDayShort);
    sc.lit(" ");
    int mon = sc.name(kMonthShort);
    sc.lit(" ");
    // The day is padded to two columns, so a one-digit day has a second space before it.
    if (sc.ok && !sc.done() && text[sc.i] == ' ') sc.i++;
    int day = sc.digits12();
    sc.lit(" ");
    clock(sc, h, mi, s);
    sc.lit(" ");
    int year = sc.digits(4);
    if (sc.ok && sc.done()) return makeTime(text, year, mon + 1, day, h, mi, s, 0, 0);
  }
  return Fail(Errorf("parsing time %q: not an HTTP date", text));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // One more than the largest int64. The magnitude may reach it because the most negative duration
  // is exactly this far from zero.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] { return Fail(Errorf("time: invalid duration %s", Quote(text))); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Tested before the multiplication, so that v * 10 + 9 still fits in 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, spaces included, so "1s 2s" is refused for the
    // unit "s ".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    if (u == 0) return Fail(Errorf("time: missing unit in duration %s", Quote(text)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (unit_text == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return Fail(Errorf("time: unknown unit %s in duration %s", Quote(unit_text), Quote(text)));
    }
    // Divides so that the product cannot overflow: for hours the quotient is 2562047, and 3000000h
    // is refused.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, so 5 * 360000000000 ns joins the whole hour to make
      // 5400000000000. The cast drops parts of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) {
    // 2^63 does not fit in an int64 to be negated, so the minimum is returned directly.
    if (d == kLimit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(d));
  }
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace tarnel::timeutil
