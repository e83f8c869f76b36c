/*
 * Turns JSON text into Value or Ordered trees and back, and decodes single values into C++ types
 * with errors that carry a path. Parse and ParseOrdered share parseText, which checks nesting,
 * repairs invalid UTF-8 and turns the parser's exceptions into Errors. Decoders report a failure
 * with an empty path; PrefixError then adds keys and indexes from the innermost level outwards as
 * the error returns. Apart from the raw Value and Ordered copies, a null leaves the output as it
 * was, and no decoder here changes its output when it fails.
 */
#include "internal/base/json.hpp"

#include <cmath>
#include <optional>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::json {

namespace {

// An empty path yields no text at all, so a failure at the top reads "json: want ..." without an
// empty pair of quotes.
std::string pathText(std::string_view path) {
  return path.empty() ? std::string() : Quote(path) + ": ";
}

// The path stays empty because a decoder doesn't know under which key its value was found; callers
// add that with PrefixError.
Error typeError(std::string_view want, const Value& got) {
  return MakeDecodeError("", "want " + std::string(want) + ", got " + std::string(TypeName(got)));
}

template <typename J>
std::string dump(const J& v, int indent) {
  try {
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only invalid UTF-8 can make dump fail, and it is replaced; keep the
    // promise that nothing escapes all the same.
    return "null";
  }
}

}  // namespace

Error MakeDecodeError(std::string path, std::string message) {
  DecodeError d;
  d.Path = std::move(path);
  d.Message = std::move(message);
  // The text must be built before d is moved into the payload on the next line.
  std::string text = "json: " + pathText(d.Path) + d.Message;
  return TypedError(std::move(text), std::move(d));
}

// The path grows from the inside out: "keep_days" put under "[1]" gives "[1].keep_days", and that
// under "folders" gives "folders[1].keep_days". An index follows its parent directly, so the dot
// is left out before '['.
Error PrefixError(const Error& err, std::string_view key) {
  if (auto* d = As<DecodeError>(err)) {
    std::string path(key);
    if (!d->Path.empty()) {
      if (d->Path[0] != '[') path += ".";
      path += d->Path;
    }
    return MakeDecodeError(std::move(path), d->Message);
  }
  // An error that is no DecodeError has no path to extend, so it is wrapped and the key only goes
  // into its text.
  return Errorf("json: %s%w", pathText(key), err);
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "a number";
    case Value::value_t::object:
      return "an object";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::binary:
      return "binary data";
    case Value::value_t::discarded:
      break;
  }
  return "nothing";
}

// Invalid UTF-8 inside the text is read as U+FFFD, byte by byte, as Go's
// decoder does, instead of failing the whole document.
static std::string validText(std::string_view text) {
  std::string out;
  // Each replaced byte grows from one byte to three, so the spare 8 bytes cover four of them
  // before the string has to grow.
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    auto [r, n] = strutil::DecodeRune(text);
    // The length tells a bad byte from a genuine U+FFFD in the text, which is three bytes long and
    // is copied unchanged below.
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out += text.substr(0, n);
    }
    text.remove_prefix(n);
  }
  return out;
}

namespace {

// The parser quotes the text it last read ("; last read: '...'"), which
// may be a secret of the file (a token cut short): the line and column say
// where the text breaks without it. The parser's own "; expected ..." stays.
std::string withoutQuotedText(std::string what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "'; expected ";
  size_t at = what.find(kLastRead);
  if (at == std::string::npos) return what;
  // Searched from the end, because the quoted text may itself contain the same marker.
  size_t tail = what.rfind(kExpected);
  // Without an "expected" part, or with a match that overlaps the opening quote, everything from
  // "; last read" on is dropped.
  if (tail == std::string::npos || tail < at + kLastRead.size()) return what.substr(0, at);
  // The +1 skips the closing quote: "A; last read: 'nul'; expected B" becomes "A; expected B".
  return what.substr(0, at) + what.substr(tail + 1);
}

template <typename J>
Result<J> parseText(std::string_view input) {
  // This runs before the parser, so no tree deeper than the limit is ever built.
  if (Error e = CheckDepth(input)) return Fail(e);
  // Declared outside the if because text may point into it until the parse is done.
  std::string fixed;
  std::string_view text = input;
  if (!strutil::ValidUTF8(text)) {
    fixed = validText(text);
    text = fixed;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return Fail(Errorf("json: %s", withoutQuotedText(what)));
  }
}

}  // namespace

// Scans bytes without building anything and stops where the first value ends. Brackets of both
// kinds share one counter and are not matched against each other, since the parser refuses a
// mismatch.
Error CheckDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool in_string = false;
  // Left in place, the mark's first byte would pass for a scalar at depth 0 and end the scan
  // before any bracket was counted.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // the parser skips a byte order mark too
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return {};
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return Errorf("json: the document nests deeper than %d levels", static_cast<int>(maxDepth));
        }
        break;
      case ']':
      case '}':
        // The first value ends with its outermost bracket; a stray closing
        // bracket is the parser's to refuse.
        if (depth <= 1) return {};
        --depth;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        // A scalar first value nests nothing.
        if (depth == 0) return {};
        break;
    }
  }
  return {};
}

Result<Value> Parse(std::string_view text) {
  return parseText<Value>(text);
}
Result<Ordered> ParseOrdered(std::string_view text) {
  return parseText<Ordered>(text);
}

std::string Dump(const Ordered& v) {
  return dump(v, 2);
}
std::string Dump(const Value& v) {
  return dump(v, 2);
}
std::string DumpCompact(const Ordered& v) {
  return dump(v, -1);
}
std::string DumpCompact(const Value& v) {
  return dump(v, -1);
}

// Recurses once per level. Members arrive in Value's sorted order, and that becomes the insertion
// order of the result.
Ordered ToOrdered(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      Ordered o = Ordered::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ToOrdered(it.value());
      return o;
    }
    case Value::value_t::array: {
      Ordered a = Ordered::array();
      for (const auto& x : v) a.push_back(ToOrdered(x));
      return a;
    }
    case Value::value_t::string:
      return v.get_ref<const std::string&>();
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<int64_t>();
    // Kept apart from the signed case so that numbers above the int64_t maximum survive.
    case Value::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Value::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

// The insertion order is lost here, because Value sorts its keys.
Value FromOrdered(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::object: {
      Value o = Value::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = FromOrdered(it.value());
      return o;
    }
    case Ordered::value_t::array: {
      Value a = Value::array();
      for (const auto& x : v) a.push_back(FromOrdered(x));
      return a;
    }
    case Ordered::value_t::string:
      return v.get_ref<const std::string&>();
    case Ordered::value_t::boolean:
      return v.get<bool>();
    case Ordered::value_t::number_integer:
      return v.get<int64_t>();
    case Ordered::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Ordered::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

// The result points into obj and is valid only while obj lives unchanged. The fallback walks keys
// in sorted order, not document order: with "Name" and "NAME" present, a search for "name" finds
// "NAME".
const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strutil::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error ExpectObject(const Value& v) {
  if (v.is_object() || v.is_null()) return {};
  return typeError("an object", v);
}

Error Decode(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError("a string", v);
  out = v.get_ref<const std::string&>();
  return {};
}

Error Decode(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError("a boolean", v);
  out = v.get<bool>();
  return {};
}

Error Decode(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError("a number", v);
  out = v.get<double>();
  return {};
}

Error Decode(const Value& v, float& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError("a number", v);
  double d = v.get<double>();
  // Checked before the cast, since a finite double beyond float's range can't be converted with a
  // defined result.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return MakeDecodeError("", "number out of range");
  }
  out = static_cast<float>(d);
  return {};
}

// Null is copied like any other value here, unlike in the scalar overloads.
Error Decode(const Value& v, Value& out) {
  out = v;
  return {};
}

Error Decode(const Value& v, Ordered& out) {
  out = ToOrdered(v);
  return {};
}

Error Decode(const Value& v, SysTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError("an RFC 3339 time", v);
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty()) {
    // Empty text resets the time, whereas null above keeps whatever out held.
    out = timeutil::ZeroTime;
    return {};
  }
  Result<SysTime> t = timeutil::ParseRFC3339(s);
  if (!t) return MakeDecodeError("", t.error().Text());
  out = *t;
  return {};
}

// A whole number some publishers write with a fraction ("5.0"); a real fraction stays refused.
static std::optional<double> wholeFloat(const Value& v) {
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return d;
}

// Expects min <= 0 <= max: the unsigned branch casts max to uint64_t and does not compare with
// min.
Error DecodeInt(const Value& v, int64_t& out, int64_t min, int64_t max) {
  if (v.is_null()) return {};
  // The library's is_number_integer also holds for unsigned numbers, so these have to be excluded
  // here.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < min || x > max) return MakeDecodeError("", "number " + std::to_string(x) + " out of range");
    out = x;
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(max))
      return MakeDecodeError("", "number " + std::to_string(x) + " out of range");
    out = static_cast<int64_t>(x);
    return {};
  }
  if (std::optional<double> d = wholeFloat(v)) {
    // The power-of-two bounds come first because casting a double outside int64_t's range is
    // undefined. 2^63 itself is refused with >=, since the largest int64_t is 2^63 - 1; -2^63 fits
    // exactly.
    if (*d < -0x1p63 || *d >= 0x1p63 || static_cast<int64_t>(*d) < min || static_cast<int64_t>(*d) > max)
      return MakeDecodeError("", "number " + v.dump() + " out of range");
    out = static_cast<int64_t>(*d);
    return {};
  }
  return typeError("a whole number", v);
}

Error DecodeUint(const Value& v, uint64_t& out, uint64_t max) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > max) return MakeDecodeError("", "number " + std::to_string(x) + " out of range");
    out = x;
    return {};
  }
  // Only signed integers get here, the unsigned ones having returned above; for a parsed -1 the
  // message is "number -1 out of range".
  if (v.is_number_integer()) {
    return MakeDecodeError("", "number " + std::to_string(v.get<int64_t>()) + " out of range");
  }
  if (std::optional<double> d = wholeFloat(v)) {
    if (*d < 0 || *d >= 0x1p64 || static_cast<uint64_t>(*d) > max)
      return MakeDecodeError("", "number " + v.dump() + " out of range");
    out = static_cast<uint64_t>(*d);
    return {};
  }
  return typeError("a whole number", v);
}

Ordered Encode(SysTime t) {
  // The unset time gets a fixed text, independent of the local zone.
  if (timeutil::IsZero(t)) return std::string(timeutil::ZeroTimeText);
  return timeutil::FormatRFC3339Nano(t, timeutil::Zone::Local);
}

// Judges the encoded form and only its top level: {"a":null} has a member and so is not empty.
bool IsEmpty(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null:
      return true;
    case Ordered::value_t::boolean:
      return !v.get<bool>();
    case Ordered::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Ordered::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case Ordered::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case Ordered::value_t::number_float:
      return v.get<double>() == 0;
    case Ordered::value_t::object:
    case Ordered::value_t::array:
      return v.empty();
    default:
      return false;
  }
}

}  // namespace tarnel::json
