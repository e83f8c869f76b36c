/*
 * Builds one text line from a level, a message and attributes, and hands it to the sinks.
 * Logger::Log drops records below the minimum, formats the rest once through Format and passes the
 * same line to each sink. Copies of a Logger share one constant Core, while the attributes
 * gathered by With belong to each copy. Both sinks here take their own mutex, since Log itself
 * holds no lock.
 */
#include "internal/base/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "internal/base/timeutil.hpp"

namespace tarnel {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the four names, such as a cast integer.
  return "INFO";
}

Attr::Attr(std::string k, double v) : key(std::move(k)), value(fmt::format("{}", v)) {}

namespace {

class Stderr : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // The line end joins the copy first, so that text and line end go out in one fwrite.
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

// Decodes one UTF-8 sequence; returns its length or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes. A stray continuation byte such as
  // 0x80 matches no case and gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Smallest code point allowed for each length, which rejects overlong forms: C0 80 decodes to 0,
  // below 0x80.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isSpaceOrNonPrint(char32_t c) {
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return true;
  return c == ' ' || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  // One instance for the whole process, so loggers on standard error share its mutex and their
  // lines do not mix.
  static auto s = std::make_shared<Stderr>();
  return s;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}
std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}
std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (auto& l : lines_) out += l + "\n";
  return out;
}

// A backslash alone does not call for quotes, so C:\path stays bare; LogValueText doubles it only
// inside a quoted value.
bool LogNeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    size_t n = utf8Len(v, i, cp);
    if (n == 0) return true;
    if (cp == '"' || cp == '=' || isSpaceOrNonPrint(cp)) return true;
    i += n;
  }
  return false;
}

std::string LogValueText(std::string_view v) {
  if (!LogNeedsQuoting(v)) return std::string(v);
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    size_t n = utf8Len(v, i, cp);
    if (n == 0) {
      // Only the one bad byte is escaped and skipped, so decoding picks up again at the very next
      // byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(v[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp < 0xa0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          // Copied as its original bytes: a no-break space forces the quotes but is not escaped.
          out.append(v.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto trim = [](std::string s) {
    // Without a point the zeros are part of the number and must stay.
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  // 1500 ns prints as "1.500" and is trimmed to "1.5µs".
  if (u < 1000000) return sign + trim(fmt::format("{:.3f}", u / 1e3)) + "µs";
  if (u < 1000000000) return sign + trim(fmt::format("{:.6f}", u / 1e6)) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string sec = trim(fmt::format("{}.{:09d}", s, frac));
  std::string out = sign;
  if (h) out += fmt::format("{}h", h);
  // Zero minutes are kept after hours: 3601 seconds give "1h0m1s".
  if (h || m) out += fmt::format("{}m", m);
  return out + sec + "s";
}

Logger::Logger() : core_(std::make_shared<const Core>()) {}
Logger::Logger(std::vector<std::shared_ptr<LogSink>> sinks, Level min)
    : core_(std::make_shared<const Core>(Core{std::move(sinks), min})) {}

Logger Logger::Stderr(Level min) { return Logger({StderrSink()}, min); }

Logger Logger::With(Attrs attrs) const {
  // The copy shares core_ and takes over with_, so chained calls add up and this logger stays as
  // it was.
  Logger l = *this;
  for (auto& a : attrs) l.with_.push_back(std::move(a));
  return l;
}

bool Logger::Enabled(Level l) const { return !core_->sinks.empty() && l >= core_->min; }

std::string Logger::Format(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                           const Attrs& attrs) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder is negative before 1970: -1 ms becomes 999.
  if (ms < 0) ms += 1000;
  timeutil::LocalParts tm = timeutil::Local(t);
  std::string buf = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.year, tm.month, tm.day, tm.hour,
                                tm.minute, tm.second);
  std::string zone;
  long off = tm.offset_seconds;
  if (off == 0) {
    zone = "Z";
  } else {
    // The sign is written apart and the digits come from the absolute value: -12600 gives
    // "-03:30".
    zone = fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::abs(off) / 3600, (std::abs(off) / 60) % 60);
  }
  std::string line = fmt::format("time={}.{:03d}{} level={} msg={}", buf, ms, zone, LevelName(l), LogValueText(msg));
  // The logger's own attributes come before those of the call; a key present in both is written
  // twice.
  for (const auto* list : {&with_, &attrs}) {
    for (const auto& a : *list) {
      line += ' ';
      line += LogValueText(a.key);
      line += '=';
      line += LogValueText(a.value);
    }
  }
  return line;
}

void Logger::Log(Level l, std::string_view msg, const Attrs& attrs) const {
  // Tested before Format, so a dropped record costs no formatting.
  if (!Enabled(l)) return;
  std::string line = Format(std::chrono::system_clock::now(), l, msg, attrs);
  for (auto& s : core_->sinks) s->Write(line);
}

}  // namespace tarnel
