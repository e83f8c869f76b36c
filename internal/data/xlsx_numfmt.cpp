// Number formats: how a workbook shows a number under a format code. The
// display follows the conventions of an English (United States) Excel: a point
// before the decimals, commas between thousands, English month and day names
// (Spanish ones under a Spanish locale tag such as [$-C0A]).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/xlsx.hpp"

namespace tarnel::data {

std::string builtinNumFmt(int id) {
  switch (id) {
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    case 5:
      return "$#,##0_);($#,##0)";
    case 6:
      return "$#,##0_);[Red]($#,##0)";
    case 7:
      return "$#,##0.00_);($#,##0.00)";
    case 8:
      return "$#,##0.00_);[Red]($#,##0.00)";
    case 9:
      return "0%";
    case 10:
      return "0.00%";
    case 11:
      return "0.00E+00";
    case 12:
      return "# ?/?";
    case 13:
      return "# ?"
             "?/?"
             "?";  // split: "??/" would read as a trigraph
    case 14:
      return "mm-dd-yy";
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "h:mm";
    case 21:
      return "h:mm:ss";
    case 22:
      return "m/d/yy h:mm";
    case 37:
      return "#,##0 ;(#,##0)";
    case 38:
      return "#,##0 ;[Red](#,##0)";
    case 39:
      return "#,##0.00;(#,##0.00)";
    case 40:
      return "#,##0.00;[Red](#,##0.00)";
    case 41:
      return R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))";
    case 42:
      return R"(_("$"* #,##0_);_("$"* \(#,##0\);_("$"* "-"_);_(@_))";
    case 43:
      return R"(_(* #,##0.00_);_(* \(#,##0.00\);_(* "-"??_);_(@_))";
    case 44:
      return R"(_("$"* #,##0.00_);_("$"* \(#,##0.00\);_("$"* "-"??_);_(@_))";
    case 45:
      return "mm:ss";
    case 46:
      return "[h]:mm:ss";
    case 47:
      return "mmss.0";
    case 48:
      return "##0.0E+0";
    case 49:
      return "@";
    default:
      return "General";
  }
}

namespace {

// ---- decimal digits ---------------------------------------------------------

// A non-negative number as at most 15 significant decimal digits (the
// precision a workbook shows): value = 0.D × 10^point, D without trailing
// zeros ("" for zero).
struct Dec {
  std::string digits;
  int point = 0;
};

Dec toDec(double v) {
  Dec d;
  v = std::fabs(v);
  if (v == 0 || !std::isfinite(v)) return d;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // d.dddddddddddddde±XX
  size_t e = s.find('e');
  d.digits.assign(s.substr(0, 1));
  d.digits.append(s.substr(2, e - 2));
  d.point = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.point = 0;
  return d;
}

// Rounds half away from zero to `decimals` places and splits into the integer
// digits (no leading zeros, "" for zero) and exactly `decimals` fraction digits.
void fixedParts(const Dec& d, int decimals, std::string& int_digits, std::string& frac_digits) {
  // All digits up to the wanted place, as one string of place values.
  std::string all;
  int int_len = std::max(d.point, 0);
  // Positions: index i of `all` holds the digit of 10^(int_len - 1 - i).
  int total = int_len + decimals;
  all.assign(static_cast<size_t>(std::max(total, 0)), '0');
  bool round_up = false;
  for (size_t i = 0; i < d.digits.size(); ++i) {
    int pos = int_len - d.point + static_cast<int>(i);  // place index in `all`
    if (pos < 0) continue;                              // cannot happen: int_len >= point
    if (pos < total) {
      all[static_cast<size_t>(pos)] = d.digits[i];
    } else if (pos == total) {
      round_up = d.digits[i] >= '5';
    }
  }
  if (round_up) {
    int i = total - 1;
    for (; i >= 0; --i) {
      if (all[static_cast<size_t>(i)] == '9') {
        all[static_cast<size_t>(i)] = '0';
      } else {
        ++all[static_cast<size_t>(i)];
        break;
      }
    }
    if (i < 0) {
      all.insert(all.begin(), '1');
      ++int_len;
    }
  }
  int_digits = all.substr(0, static_cast<size_t>(int_len));
  frac_digits = all.substr(static_cast<size_t>(int_len));
  size_t nz = int_digits.find_first_not_of('0');
  int_digits = nz == std::string::npos ? "" : int_digits.substr(nz);
}

std::string joinFixed(const std::string& int_digits, const std::string& frac) {
  std::string out = int_digits.empty() ? "0" : int_digits;
  std::string f = frac;
  while (!f.empty() && f.back() == '0') f.pop_back();
  if (!f.empty()) out += "." + f;
  return out;
}

// The General format: up to 15 significant digits, in exponent form for very
// large and very small magnitudes.
std::string general(double v) {
  if (std::isnan(v)) return "#NUM!";
  if (std::isinf(v)) return "#NUM!";
  // Whole numbers of up to 15 digits are shown as they are.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  Dec d = toDec(v);
  if (d.digits.empty()) return "0";
  std::string sign = v < 0 ? "-" : "";
  int exp = d.point - 1;
  if (exp >= 15 || exp < -9) {
    std::string m = d.digits.substr(0, 1);
    if (d.digits.size() > 1) m += "." + d.digits.substr(1);
    return fmt::format("{}{}E{}{:02}", sign, m, exp < 0 ? '-' : '+', std::abs(exp));
  }
  int decimals = std::max(0, static_cast<int>(d.digits.size()) - d.point);
  std::string ip, fp;
  fixedParts(d, decimals, ip, fp);
  return sign + joinFixed(ip, fp);
}

// ---- tokens -----------------------------------------------------------------

enum class T {
  Lit,      // text shown as it is
  Digit,    // 0 # ?
  Point,    // .
  Comma,    // ,
  Percent,  // %
  Exp,      // E+ E- e+ e-
  Slash,    // /
  At,       // @
  General,  // General
  Year,
  Month,  // m that is a month (decided after tokenising)
  MinuteOrMonth,
  Day,
  Hour,
  Second,
  SubSec,   // .0 .00 .000 after seconds
  AmPm,     // AM/PM or A/P
  Elapsed,  // [h] [m] [s]
};

struct FormatTok {
  T t;
  std::string text;  // literal text; digit char; AM/PM form; elapsed letter
  int n = 0;         // repetition count of a date letter; sub-second digits
};

struct Condition {
  std::string op;
  double value = 0;
  bool test(double v) const {
    if (op == "<") return v < value;
    if (op == "<=") return v <= value;
    if (op == ">") return v > value;
    if (op == ">=") return v >= value;
    if (op == "=") return v == value;
    if (op == "<>") return v != value;
    return false;
  }
};

struct Section {
  std::vector<FormatTok> toks;
  std::optional<Condition> cond;
  bool spanish = false;
  bool is_date = false;
  bool has_digits = false;
  bool is_text = false;
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsFold(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[i + k]) != lower(word[k])) return false;
  }
  return true;
}

std::vector<std::string> splitSections(std::string_view code) {
  std::vector<std::string> out(1);
  bool quoted = false, bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      out.back().push_back(c);
      if (c == '"') quoted = false;
      continue;
    }
    if (bracket) {
      out.back().push_back(c);
      if (c == ']') bracket = false;
      continue;
    }
    if (c == '\\' && i + 1 < code.size()) {
      out.back().push_back(c);
      out.back().push_back(code[++i]);
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[') bracket = true;
    if (c == ';') {
      out.emplace_back();
      continue;
    }
    out.back().push_back(c);
  }
  return out;
}

void addLit(std::vector<FormatTok>& toks, std::string_view s) {
  if (s.empty()) return;
  if (!toks.empty() && toks.back().t == T::Lit) {
    toks.back().text += s;
  } else {
    toks.push_back({T::Lit, std::string(s)});
  }
}

// The system date and time patterns that the locale tags [$-F800] and
// [$-F400] stand for.
constexpr std::string_view kSystemLongDate = "dddd, mmmm d, yyyy";
constexpr std::string_view kSystemTime = "h:mm:ss AM/PM";

Section parseSection(std::string_view s);

// A bracketed item: colour, condition, elapsed time or locale/currency.
void parseBracket(std::string_view inner, Section& sec, std::string* replace_with) {
  std::string low;
  for (char c : inner) low.push_back(lower(c));
  if (!low.empty() && (low[0] == 'h' || low[0] == 'm' || low[0] == 's') &&
      low.find_first_not_of(low[0]) == std::string::npos) {
    sec.toks.push_back({T::Elapsed, std::string(1, low[0]), static_cast<int>(low.size())});
    return;
  }
  if (!inner.empty() && inner[0] == '$') {
    std::string_view rest = inner.substr(1);
    size_t dash = rest.find('-');
    std::string_view symbol = rest.substr(0, dash);
    addLit(sec.toks, symbol);
    if (dash != std::string_view::npos) {
      std::string_view lcid = rest.substr(dash + 1);
      unsigned long id = std::strtoul(std::string(lcid).c_str(), nullptr, 16);
      if (id == 0xF800) *replace_with = kSystemLongDate;
      if (id == 0xF400) *replace_with = kSystemTime;
      if ((id & 0x3FF) == 0x0A) sec.spanish = true;
    }
    return;
  }
  if (!inner.empty() && (inner[0] == '<' || inner[0] == '>' || inner[0] == '=')) {
    size_t k = 0;
    while (k < inner.size() && (inner[k] == '<' || inner[k] == '>' || inner[k] == '=')) ++k;
    Condition c;
    c.op = std::string(inner.substr(0, k));
    c.value = std::strtod(std::string(inner.substr(k)).c_str(), nullptr);
    sec.cond = c;
  }
  // Colours ([Red], [Color10]) and other switches change nothing in the text.
}

Section parseSection(std::string_view s) {
  Section sec;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char lc = lower(c);
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) end = s.size();
      addLit(sec.toks, s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\') {
      if (i + 1 < s.size()) addLit(sec.toks, s.substr(++i, 1));
    } else if (c == '_') {
      if (i + 1 < s.size()) ++i;
      addLit(sec.toks, " ");
    } else if (c == '*') {
      if (i + 1 < s.size()) ++i;  // a fill character: nothing in a text
    } else if (c == '[') {
      size_t end = s.find(']', i + 1);
      if (end == std::string_view::npos) end = s.size();
      std::string replace;
      parseBracket(s.substr(i + 1, end - i - 1), sec, &replace);
      i = end;
      if (!replace.empty()) {
        Section sys = parseSection(replace);
        sys.spanish = sys.spanish || sec.spanish;
        sys.cond = sec.cond;
        return sys;
      }
    } else if (c == '@') {
      sec.toks.push_back({T::At, ""});
      sec.is_text = true;
    } else if (startsFold(s, i, "general")) {
      sec.toks.push_back({T::General, ""});
      i += 6;
    } else if (startsFold(s, i, "am/pm")) {
      sec.toks.push_back({T::AmPm, std::string(s.substr(i, 5))});
      sec.is_date = true;
      i += 4;
    } else if (startsFold(s, i, "a/p")) {
      sec.toks.push_back({T::AmPm, std::string(s.substr(i, 3))});
      sec.is_date = true;
      i += 2;
    } else if (c == '0' || c == '#' || c == '?') {
      sec.toks.push_back({T::Digit, std::string(1, c)});
    } else if (c == '.') {
      sec.toks.push_back({T::Point, "."});
    } else if (c == ',') {
      sec.toks.push_back({T::Comma, ","});
    } else if (c == '%') {
      sec.toks.push_back({T::Percent, "%"});
    } else if (lc == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      sec.toks.push_back({T::Exp, std::string(1, s[i + 1]), c == 'e' ? 1 : 0});
      ++i;
    } else if (c == '/') {
      sec.toks.push_back({T::Slash, "/"});
    } else if (lc == 'y' || lc == 'e' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      size_t j = i;
      while (j < s.size() && lower(s[j]) == lc) ++j;
      int n = static_cast<int>(j - i);
      T t = lc == 'y' || lc == 'e' ? T::Year
            : lc == 'm'            ? T::MinuteOrMonth
            : lc == 'd'            ? T::Day
            : lc == 'h'            ? T::Hour
                                   : T::Second;
      sec.toks.push_back({t, "", lc == 'e' ? 4 : n});
      sec.is_date = true;
      i = j - 1;
    } else {
      addLit(sec.toks, s.substr(i, 1));
    }
  }
  for (const FormatTok& t : sec.toks) {
    if (t.t == T::Elapsed) sec.is_date = true;
    if (t.t == T::Digit) sec.has_digits = true;
  }
  if (sec.is_date) {
    // m next to an hour or before a second is the minute, else the month;
    // a point and zeros after the seconds are its fraction.
    auto& k = sec.toks;
    for (size_t i = 0; i < k.size(); ++i) {
      if (k[i].t == T::MinuteOrMonth) {
        bool minute = false;
        if (k[i].n <= 2) {
          for (size_t j = i; j-- > 0;) {
            if (k[j].t == T::Lit) continue;
            minute = k[j].t == T::Hour || (k[j].t == T::Elapsed && k[j].text == "h");
            break;
          }
          for (size_t j = i + 1; !minute && j < k.size(); ++j) {
            if (k[j].t == T::Lit) continue;
            minute = k[j].t == T::Second || (k[j].t == T::Elapsed && k[j].text == "s");
            break;
          }
        }
        if (!minute) k[i].t = T::Month;
      }
    }
    for (size_t i = 0; i + 1 < k.size(); ++i) {
      if (k[i].t == T::Point && k[i + 1].t == T::Digit && k[i + 1].text == "0") {
        size_t j = i + 1;
        while (j < k.size() && k[j].t == T::Digit && k[j].text == "0") ++j;
        k[i] = {T::SubSec, "", static_cast<int>(j - i - 1)};
        k.erase(k.begin() + static_cast<long>(i) + 1, k.begin() + static_cast<long>(j));
      }
    }
    // Digits left in a date section are plain characters.
    for (auto& t : k) {
      if (t.t == T::Digit || t.t == T::Comma || t.t == T::Point || t.t == T::Slash || t.t == T::Exp ||
          t.t == T::Percent) {
        t = {T::Lit, t.t == T::Exp ? (t.n == 1 ? "e" : "E") + t.text : t.text};
      }
    }
  }
  return sec;
}

// ---- dates ------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kMonthsEn = {"January",   "February", "March",    "April",
                                                        "May",       "June",     "July",     "August",
                                                        "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 12> kMonthsEs = {"enero",      "febrero", "marzo",     "abril",
                                                        "mayo",       "junio",   "julio",     "agosto",
                                                        "septiembre", "octubre", "noviembre", "diciembre"};
constexpr std::array<std::string_view, 7> kDaysEn = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kDaysEs = {"domingo", "lunes",   "martes", "miércoles",
                                                     "jueves",  "viernes", "sábado"};

// The first n characters of a UTF-8 text.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return std::string(s.substr(0, i));
}

struct DateParts {
  int year = 0, month = 0, day = 0, weekday = 0;
  int64_t hour = 0, minute = 0, second = 0;
  int64_t millis = 0;  // within the second
  int64_t total_ms = 0;
};

bool dateParts(double serial, bool date1904, int subsec_digits, DateParts& p) {
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0) return false;
  int64_t unit = 1000;
  for (int i = 0; i < std::min(subsec_digits, 3); ++i) unit /= 10;
  auto ms = static_cast<int64_t>(std::llround(serial * 86400000.0 / static_cast<double>(unit))) * unit;
  p.total_ms = ms;
  int64_t days = ms / 86400000;
  int64_t in_day = ms % 86400000;
  p.hour = in_day / 3600000;
  p.minute = in_day / 60000 % 60;
  p.second = in_day / 1000 % 60;
  p.millis = in_day % 1000;
  using namespace std::chrono;
  if (date1904) {
    year_month_day ymd{sys_days{year{1904} / January / 1} + std::chrono::days{days}};
    p.year = static_cast<int>(ymd.year());
    p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    p.weekday = static_cast<int>((days + 5) % 7);
    return true;
  }
  // The 1900 system counts a 29 February 1900 that never was (serial 60),
  // and serial 0 shows as 0 January 1900.
  p.weekday = static_cast<int>((days + 6) % 7);
  if (days == 60) {
    p.year = 1900, p.month = 2, p.day = 29;
    return true;
  }
  if (days == 0) {
    p.year = 1900, p.month = 1, p.day = 0;
    return true;
  }
  sys_days base = days < 60 ? sys_days{year{1899} / December / 31} : sys_days{year{1899} / December / 30};
  year_month_day ymd{base + std::chrono::days{days}};
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return true;
}

std::optional<std::string> renderDate(const Section& sec, double v, bool date1904) {
  int subsec = 0;
  bool ampm = false;
  for (const FormatTok& t : sec.toks) {
    if (t.t == T::SubSec) subsec = std::max(subsec, t.n);
    if (t.t == T::AmPm) ampm = true;
  }
  DateParts p;
  if (!dateParts(v, date1904, subsec, p)) return std::nullopt;
  const auto& months = sec.spanish ? kMonthsEs : kMonthsEn;
  const auto& days = sec.spanish ? kDaysEs : kDaysEn;
  std::string out;
  for (const FormatTok& t : sec.toks) {
    switch (t.t) {
      case T::Year:
        out += t.n <= 2 ? fmt::format("{:02}", p.year % 100) : fmt::format("{:04}", p.year);
        break;
      case T::Month:
        if (t.n == 1)
          out += fmt::format("{}", p.month);
        else if (t.n == 2)
          out += fmt::format("{:02}", p.month);
        else if (t.n == 3)
          out += firstChars(months[static_cast<size_t>(p.month - 1)], 3);
        else if (t.n == 5)
          out += firstChars(months[static_cast<size_t>(p.month - 1)], 1);
        else
          out += months[static_cast<size_t>(p.month - 1)];
        break;
      case T::MinuteOrMonth:
        out += t.n == 1 ? fmt::format("{}", p.minute) : fmt::format("{:02}", p.minute);
        break;
      case T::Day:
        if (t.n == 1)
          out += fmt::format("{}", p.day);
        else if (t.n == 2)
          out += fmt::format("{:02}", p.day);
        else if (t.n == 3)
          out += firstChars(days[static_cast<size_t>(p.weekday)], 3);
        else
          out += days[static_cast<size_t>(p.weekday)];
        break;
      case T::Hour: {
        int64_t h = p.hour;
        if (ampm) h = h % 12 == 0 ? 12 : h % 12;
        out += t.n == 1 ? fmt::format("{}", h) : fmt::format("{:02}", h);
        break;
      }
      case T::Second:
        out += t.n == 1 ? fmt::format("{}", p.second) : fmt::format("{:02}", p.second);
        break;
      case T::SubSec: {
        std::string ms = fmt::format("{:03}", p.millis);
        out += "." + ms.substr(0, static_cast<size_t>(std::min(t.n, 3)));
        break;
      }
      case T::AmPm: {
        // In the letter case of the code: AM/PM, am/pm, A/P.
        bool pm = p.hour >= 12;
        if (t.text.size() == 5) {
          out += pm ? t.text.substr(3, 2) : t.text.substr(0, 2);
        } else {
          out += pm ? t.text.substr(2, 1) : t.text.substr(0, 1);
        }
        break;
      }
      case T::Elapsed: {
        int64_t total = t.text == "h"   ? p.total_ms / 3600000
                        : t.text == "m" ? p.total_ms / 60000
                                        : p.total_ms / 1000;
        out += fmt::format("{:0{}}", total, t.n);
        break;
      }
      case T::Lit:
        out += t.text;
        break;
      case T::General:
        out += general(v);
        break;
      default:
        break;
    }
  }
  return out;
}

// ---- numbers ----------------------------------------------------------------

// Fills digit placeholders with the digits of a whole number, right to left;
// digits beyond the placeholders go to the first one.
std::vector<std::string> fillInteger(const std::vector<char>& ph, const std::string& digits) {
  std::vector<std::string> out(ph.size());
  size_t di = digits.size();
  for (size_t k = ph.size(); k-- > 0;) {
    if (di > 0) {
      out[k] = std::string(1, digits[--di]);
    } else {
      out[k] = ph[k] == '0' ? "0" : ph[k] == '?' ? " " : "";
    }
  }
  if (di > 0 && !out.empty()) out[0] = digits.substr(0, di) + out[0];
  return out;
}

std::string groupThousands(const std::string& s) {
  // Groups the run of digits at the end of s (leading blanks from '?' stay).
  size_t first = s.find_first_of("0123456789");
  if (first == std::string::npos) return s;
  std::string head = s.substr(0, first), digits = s.substr(first), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return head + out;
}

// Best fraction num/den with den <= max_den for x in [0, 1).
void bestFraction(double x, int64_t max_den, int64_t& num, int64_t& den) {
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double r = x;
  for (int iter = 0; iter < 64; ++iter) {
    double a = std::floor(r);
    // Past the limit (checked in floating point first, where a term may be
    // far beyond what 64 bits hold).
    if (a * static_cast<double>(q1) + static_cast<double>(q0) > static_cast<double>(max_den)) {
      // The best semiconvergent below the limit, if it beats the convergent.
      int64_t k = (max_den - q0) / q1;
      int64_t ps = k * p1 + p0, qs = k * q1 + q0;
      if (std::fabs(x - static_cast<double>(ps) / static_cast<double>(qs)) <
          std::fabs(x - static_cast<double>(p1) / static_cast<double>(q1))) {
        p1 = ps, q1 = qs;
      }
      break;
    }
    auto ai = static_cast<int64_t>(a);
    int64_t p2 = ai * p1 + p0, q2 = ai * q1 + q0;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    if (r - a < 1e-12) break;
    r = 1.0 / (r - a);
  }
  num = p1;
  den = q1 == 0 ? 1 : q1;
}

std::string renderFraction(const Section& sec, double v) {
  const auto& k = sec.toks;
  size_t slash = 0;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i].t == T::Slash) slash = i;
  }
  // Numerator placeholders: the digit run just before the slash; integer
  // placeholders: digits before that run, separated from it by a literal.
  size_t num_start = slash;
  while (num_start > 0 && k[num_start - 1].t == T::Digit) --num_start;
  std::vector<char> int_ph, num_ph, den_ph;
  size_t int_end = 0;
  bool has_int = false;
  for (size_t i = 0; i < num_start; ++i) {
    if (k[i].t == T::Digit) {
      int_ph.push_back(k[i].text[0]);
      has_int = true;
      int_end = i;
    }
  }
  for (size_t i = num_start; i < slash; ++i) num_ph.push_back(k[i].text[0]);
  size_t den_end = slash + 1;
  int64_t fixed_den = 0;
  while (den_end < k.size() && k[den_end].t == T::Digit) {
    den_ph.push_back(k[den_end].text[0]);
    ++den_end;
  }
  std::string den_tail;  // text after a fixed denominator ("# ?/8 kg")
  if (den_ph.empty() && den_end < k.size() && k[den_end].t == T::Lit) {
    const std::string& lit = k[den_end].text;
    size_t nd = lit.find_first_not_of("0123456789");
    std::string digits = lit.substr(0, nd);
    fixed_den = digits.empty() || digits.size() > 9 ? 0 : std::atoll(digits.c_str());
    if (fixed_den > 0) {
      den_tail = nd == std::string::npos ? "" : lit.substr(nd);
      ++den_end;
    }
  }
  // The fraction is found for the part below 1 alone, so that numbers of any
  // size keep to what 64-bit integers hold; denominators keep to 9 digits
  // however many placeholders ask for more.
  double x = std::fabs(v);
  double whole = std::floor(x);
  double frac = x - whole;
  double ip = has_int ? whole : 0;
  int64_t num = 0, den = 1;
  if (fixed_den > 0) {
    den = fixed_den;
    num = std::llround(frac * static_cast<double>(den));
  } else {
    int64_t max_den = 1;
    for (size_t i = 0; i < std::clamp<size_t>(den_ph.size(), 1, 9); ++i) max_den *= 10;
    bestFraction(frac, max_den - 1, num, den);
  }
  if (num == den) {
    whole += 1;
    if (has_int) ip += 1;
    num = 0;
  }
  std::string num_s;
  if (!has_int) {
    // An improper fraction: the whole part goes into the numerator.
    double total = whole * static_cast<double>(den) + static_cast<double>(num);
    if (total < 9e15) {
      num_s = std::to_string(static_cast<int64_t>(whole) * den + num);
    } else {
      std::string digits, none;
      fixedParts(toDec(std::round(total)), 0, digits, none);
      num_s = digits.empty() ? "0" : digits;
    }
  } else {
    num_s = std::to_string(num);
  }
  std::string den_s = std::to_string(den);
  auto pad_left = [](std::string s, size_t w) {
    return s.size() < w ? std::string(w - s.size(), ' ') + s : s;
  };
  auto pad_right = [](std::string s, size_t w) {
    return s.size() < w ? s + std::string(w - s.size(), ' ') : s;
  };
  std::string out;
  Dec d = toDec(ip);
  std::string ipd, ipf;
  fixedParts(d, 0, ipd, ipf);
  bool zero_frac = has_int && num == 0;
  for (size_t i = 0; i < k.size(); ++i) {
    const FormatTok& t = k[i];
    if (i < num_start) {
      if (t.t == T::Digit) {
        if (i == int_end) {
          auto parts = fillInteger(int_ph, ipd);
          std::string joined;
          for (auto& s : parts) joined += s;
          if (ipd.empty() && zero_frac) joined = "0";
          out += joined;
        }
      } else if (t.t == T::Lit) {
        out += zero_frac && i > int_end ? std::string(t.text.size(), ' ') : t.text;
      }
      continue;
    }
    if (i == num_start) {
      std::string part =
          pad_left(num_s, num_ph.size()) + "/" + (fixed_den > 0 ? den_s : pad_right(den_s, den_ph.size()));
      out += zero_frac ? std::string(part.size(), ' ') : part;
      out += den_tail;
      i = den_end - 1;
      continue;
    }
    if (t.t == T::Lit) out += t.text;
  }
  return out;
}

std::string renderNumber(const Section& sec, double v) {
  const auto& k = sec.toks;
  if (!sec.has_digits) {
    // A section without digits shows only its texts (and General).
    std::string out;
    for (const FormatTok& t : k) {
      if (t.t == T::Lit || t.t == T::Percent) out += t.text;
      if (t.t == T::General) out += general(v);
    }
    return out;
  }
  bool fraction = false;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i].t == T::Slash && i > 0 && k[i - 1].t == T::Digit) fraction = true;
  }
  for (const FormatTok& t : k) {
    if (t.t == T::Percent) v *= 100;
  }
  if (fraction) return renderFraction(sec, v);

  // Where the parts of the number stand.
  size_t exp_at = k.size(), point_at = k.size();
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i].t == T::Exp && exp_at == k.size()) exp_at = i;
    if (k[i].t == T::Point && point_at == k.size() && i < exp_at) point_at = i;
  }
  std::vector<size_t> int_pos, dec_pos, exp_pos;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i].t != T::Digit) continue;
    if (i < point_at && i < exp_at)
      int_pos.push_back(i);
    else if (i < exp_at)
      dec_pos.push_back(i);
    else
      exp_pos.push_back(i);
  }
  size_t last_digit = std::max(int_pos.empty() ? 0 : int_pos.back(), dec_pos.empty() ? 0 : dec_pos.back());
  bool grouping = false;
  int scale = 0;
  for (size_t i = 0; i < k.size() && i < exp_at; ++i) {
    if (k[i].t != T::Comma) continue;
    if (!int_pos.empty() && i > int_pos.front() && i < int_pos.back()) {
      grouping = true;
    } else if (i > last_digit) {
      ++scale;
    }
  }
  for (int i = 0; i < scale; ++i) v /= 1000;
  bool int_literals = false;
  for (size_t i = int_pos.empty() ? 0 : int_pos.front(); !int_pos.empty() && i < int_pos.back(); ++i) {
    if (k[i].t == T::Lit) int_literals = true;
  }

  std::vector<char> int_ph, dec_ph;
  for (size_t i : int_pos) int_ph.push_back(k[i].text[0]);
  for (size_t i : dec_pos) dec_ph.push_back(k[i].text[0]);
  int decimals = static_cast<int>(dec_ph.size());

  std::string int_digits, frac_digits, exp_text;
  if (exp_at < k.size()) {
    Dec d = toDec(v);
    int ni = std::max<int>(1, static_cast<int>(int_ph.size()));
    int exp = 0;
    if (!d.digits.empty()) {
      exp = d.point - 1;
      if (ni > 1)
        exp = static_cast<int>(std::floor(static_cast<double>(exp) / ni)) * ni;
      else
        exp = d.point - 1;
    }
    Dec m = d;
    m.point = d.point - exp;
    fixedParts(m, decimals, int_digits, frac_digits);
    // Rounding may carry into one digit more than the mantissa may hold.
    if (!d.digits.empty() && static_cast<int>(int_digits.size()) > ni) {
      exp += ni;
      m.point = d.point - exp;
      fixedParts(m, decimals, int_digits, frac_digits);
    }
    std::string sign = exp < 0 ? "-" : (k[exp_at].text == "+" ? "+" : "");
    exp_text = fmt::format("{}{:0{}}", sign, std::abs(exp), std::max<size_t>(exp_pos.size(), 1));
  } else {
    fixedParts(toDec(v), decimals, int_digits, frac_digits);
  }

  std::vector<std::string> int_out = fillInteger(int_ph, int_digits);
  if (grouping && !int_literals && !int_out.empty()) {
    std::string all;
    for (auto& s : int_out) all += s;
    int_out.assign(int_out.size(), "");
    int_out[0] = groupThousands(all);
  }
  if (int_ph.empty() && !int_digits.empty()) {
    // No integer placeholders: the integer digits stand before the point.
    int_out.clear();
  }
  std::vector<std::string> dec_out(dec_ph.size());
  bool trailing = true;
  for (size_t j = dec_ph.size(); j-- > 0;) {
    char dg = frac_digits[j];
    if (trailing && dg == '0' && dec_ph[j] != '0') {
      dec_out[j] = dec_ph[j] == '?' ? " " : "";
    } else {
      trailing = false;
      dec_out[j] = std::string(1, dg);
    }
  }

  std::string out;
  size_t ii = 0, di = 0;
  bool exp_done = false;
  for (size_t i = 0; i < k.size(); ++i) {
    const FormatTok& t = k[i];
    switch (t.t) {
      case T::Digit:
        if (i < point_at && i < exp_at) {
          if (int_ph.empty()) break;
          out += int_out[ii++];
        } else if (i < exp_at) {
          out += dec_out[di++];
        } else if (!exp_done) {
          out += exp_text;
          exp_done = true;
        }
        break;
      case T::Point:
        if (i == point_at) {
          if (int_pos.empty() && !int_digits.empty()) out += int_digits;
          out += ".";
        } else {
          out += ".";
        }
        break;
      case T::Exp:
        out += t.n == 1 ? "e" : "E";
        if (exp_pos.empty()) out += exp_text;
        break;
      case T::Percent:
      case T::Lit:
        out += t.text;
        break;
      case T::General:
        out += general(v);
        break;
      default:
        break;
    }
  }
  return out;
}

// A workbook uses few formats for many cells: each code is parsed once per
// thread.
const std::vector<Section>& sectionsOf(std::string_view code) {
  thread_local std::map<std::string, std::vector<Section>, std::less<>> cache;
  auto it = cache.find(code);
  if (it != cache.end()) return it->second;
  if (cache.size() > 4096) cache.clear();
  std::vector<Section> secs;
  for (const auto& p : splitSections(code)) secs.push_back(parseSection(p));
  // A text-only section (the fourth, or a lone "@") never formats a number.
  while (secs.size() > 1 && secs.back().is_text && !secs.back().has_digits) secs.pop_back();
  return cache.emplace(std::string(code), std::move(secs)).first->second;
}

}  // namespace

std::string formatNumber(double v, std::string_view code, bool date1904) {
  if (!std::isfinite(v)) return "#NUM!";
  if (code.empty() || code == "General") return general(v);
  const std::vector<Section>& secs = sectionsOf(code);
  if (secs.size() == 1 && secs[0].is_text && !secs[0].has_digits && !secs[0].is_date) return general(v);

  const Section* sec = &secs[0];
  bool signed_value = false;  // the section shows the sign itself
  if (secs[0].cond) {
    if (secs[0].cond->test(v)) {
      sec = &secs[0];
    } else if (secs.size() > 1 && (!secs[1].cond || secs[1].cond->test(v))) {
      sec = &secs[1];
    } else if (secs.size() > 2) {
      sec = &secs[2];
    } else {
      return general(v);
    }
    signed_value = v < 0;
  } else if (secs.size() == 1) {
    signed_value = v < 0;
  } else if (v < 0) {
    sec = &secs[1];
  } else if (v == 0 && secs.size() > 2) {
    sec = &secs[2];
  }

  double a = std::fabs(v);
  std::string text;
  if (sec->is_date) {
    auto d = renderDate(*sec, v, date1904);
    if (!d) return general(v);
    return *d;
  }
  bool general_only = true;
  for (const FormatTok& t : sec->toks) {
    if (t.t != T::General) general_only = false;
  }
  if (sec->toks.empty()) return "";
  if (general_only) return general(signed_value ? v : a);
  text = renderNumber(*sec, a);
  if (signed_value) text = "-" + text;
  return text;
}

}  // namespace tarnel::data
