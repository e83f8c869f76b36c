// Scanned values to plain ones, parameters to what the clients bind, and the
// Spanish texts of the common failures.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/data/sql.hpp"
#include "internal/data/sql_driver.hpp"

namespace tarnel::data {

namespace {

// A date-time's local day and second of the day.
struct Civil {
  int64_t year = 0;
  unsigned month = 0, day = 0;
  int64_t secs = 0;
};
Civil civilOf(const DateTime& t) {
  int64_t local = t.UnixSeconds + static_cast<int64_t>(t.OffsetMinutes) * 60;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  Civil c;
  c.secs = local - days * 86400;
  timeutil::CivilFromDays(days, c.year, c.month, c.day);
  return c;
}

// Writes the RFC 3339 text of a year from 0 to 9999 into buf (at least 32
// bytes) and gives its length; 0 for other years, which rfc3339 writes. A
// read may hold tens of thousands of these: they are written by hand,
// without a format string.
size_t rfc3339Common(const DateTime& t, char* buf) {
  const Civil c = civilOf(t);
  if (c.year < 0 || c.year > 9999) return 0;
  auto two = [&](int at, int64_t v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, c.year / 100);
  two(2, c.year % 100);
  buf[4] = '-';
  two(5, c.month);
  buf[7] = '-';
  two(8, c.day);
  buf[10] = 'T';
  two(11, c.secs / 3600);
  buf[13] = ':';
  two(14, c.secs / 60 % 60);
  buf[16] = ':';
  two(17, c.secs % 60);
  size_t n = 19;
  if (t.OffsetMinutes == 0) {
    buf[n++] = 'Z';
  } else {
    int off = t.OffsetMinutes < 0 ? -t.OffsetMinutes : t.OffsetMinutes;
    buf[n++] = t.OffsetMinutes < 0 ? '-' : '+';
    two(static_cast<int>(n), off / 60 % 100);
    buf[n + 2] = ':';
    two(static_cast<int>(n) + 3, off % 60);
    n += 5;
  }
  return n;
}

std::string rfc3339(const DateTime& t) {
  char buf[32];
  if (size_t n = rfc3339Common(t, buf)) return std::string(buf, n);
  const Civil c = civilOf(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.secs / 3600, c.secs / 60 % 60, c.secs % 60);
  if (t.OffsetMinutes == 0) return out + "Z";
  int off = t.OffsetMinutes < 0 ? -t.OffsetMinutes : t.OffsetMinutes;
  return out + fmt::format("{}{:02d}:{:02d}", t.OffsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Value plain(Scanned&& v) {
  struct Visitor {
    Value operator()(std::monostate) const { return nullptr; }
    Value operator()(bool b) const { return b; }
    Value operator()(int64_t i) const { return i; }
    Value operator()(double d) const { return d; }
    // A single-precision value keeps the digits it has: 1.1f is 1.1, not
    // 1.100000023841858.
    Value operator()(float f) const {
      if (!std::isfinite(f)) return static_cast<double>(f);
      return std::stod(fmt::format("{}", f));
    }
    Value operator()(std::string& s) const { return std::move(s); }
    Value operator()(Bytes& b) const { return std::move(b.Data); }
    Value operator()(const DateTime& t) const { return rfc3339(t); }
  };
  return std::visit(Visitor{}, v);
}

Value plain(const Scanned& v) {
  Scanned copy = v;
  return plain(std::move(copy));
}

void plainInto(Scanned& v, Value& out) {
  // A text changes places with the one out held, so that both buffers serve
  // again: the scan writes the next value into the old one.
  auto text = [&out](std::string& s) {
    if (auto* held = std::get_if<std::string>(&out)) {
      held->swap(s);
    } else {
      out = std::move(s);
    }
  };
  if (auto* s = std::get_if<std::string>(&v)) return text(*s);
  if (auto* b = std::get_if<Bytes>(&v)) return text(b->Data);
  if (auto* t = std::get_if<DateTime>(&v)) {
    char buf[32];
    if (size_t n = rfc3339Common(*t, buf)) {
      if (auto* held = std::get_if<std::string>(&out)) {
        held->assign(buf, n);
      } else {
        out = std::string(buf, n);
      }
      return;
    }
  }
  out = plain(std::move(v));
}

nlohmann::json ToJson(const Value& v) {
  struct Visitor {
    nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(int64_t i) const { return i; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, static_cast<const Value::variant&>(v));
}

void AppendJSON(std::string& out, const Value& v) {
  auto slow = [&] { out += ToJson(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  switch (v.index()) {
    case 0:
      out += "null";
      return;
    case 1:
      out += std::get<bool>(v) ? "true" : "false";
      return;
    case 2: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v));
      out.append(buf, end);
      return;
    }
    case 4: {
      // Printable ASCII without quotes or backslashes stands as it is.
      static constexpr auto as_is = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
        return t;
      }();
      const std::string& s = std::get<std::string>(v);
      for (unsigned char c : s) {
        if (!as_is[c]) return slow();
      }
      out.push_back('"');
      out.append(s);
      out.push_back('"');
      return;
    }
    case 3: {
      double d = std::get<double>(v);
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // The library's own shortest form, as its dump writes it.
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, end);
      return;
    }
    default:
      return slow();
  }
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
  return os << ToJson(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error friendly(const Error& err) {
  if (!err) return {};
  const std::string& text = err.Text();
  const std::string lower = strutil::ToLower(text);
  // The statement's deadline also runs on the server: PostgreSQL's
  // statement_timeout, MariaDB's max_statement_time, MySQL's
  // max_execution_time each say so in their own words.
  if (Is(err, ErrDeadlineExceeded) || text.find("context deadline exceeded") != std::string::npos ||
      containsAny(lower, {"canceling statement due to statement timeout", "max_statement_time exceeded",
                          "maximum statement execution time exceeded"})) {
    return Error::Make("la consulta ha tardado demasiado", err);
  }
  if (containsAny(lower, {"login failed", "password authentication failed", "access denied"})) {
    return Error::Make("la base de datos ha rechazado el usuario o la contraseña", err);
  }
  // The same three conditions as each client words them.
  if (containsAny(lower,
                  {"no such host", "connection refused", "i/o timeout", "could not translate host name",
                   "unknown server host", "unknown mysql server host", "name or service not known",
                   "can't connect to", "timeout expired", "no route to host", "network is unreachable",
                   "server is unavailable or does not exist", "unable to connect"})) {
    return Errorf("el servidor no es accesible desde este equipo: %w", err);
  }
  return err;
}

namespace driver {

Arg argOf(const nlohmann::json& v) {
  Arg a;
  if (v.is_null()) return a;
  if (v.is_boolean()) {
    a.kind = Arg::Kind::Bool;
    a.b = v.get<bool>();
    a.i = a.b ? 1 : 0;
    a.text = a.b ? "true" : "false";
    return a;
  }
  if (v.is_number_integer() && !v.is_number_unsigned()) {  // signed
    a.kind = Arg::Kind::Int;
    a.i = v.get<int64_t>();
    a.text = std::to_string(a.i);
    return a;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      a.kind = Arg::Kind::Int;
      a.i = static_cast<int64_t>(u);
      a.text = std::to_string(u);
      return a;
    }
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      a.kind = Arg::Kind::Int;
      a.i = static_cast<int64_t>(d);
      a.text = std::to_string(a.i);
      return a;
    }
    a.kind = Arg::Kind::Float;
    a.f = d;
    a.text = fmt::format("{}", d);
    return a;
  }
  a.kind = Arg::Kind::Text;
  a.text = v.is_string() ? v.get<std::string>() : v.dump();
  return a;
}

Error contextError(const Context& ctx, std::string_view what) {
  Error e = ctx.Err();
  if (!e) e = ErrCanceled;
  return Errorf("%s: %w", what, e);
}

std::string unescapeURI(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace driver
}  // namespace tarnel::data
