/*
 * Reads command-line options into typed variables and prints the option list. Registration writes
 * the default into the target and records its address and kind in flags_; Parse then looks each
 * name up there, and set converts the text by kind and writes through the stored pointer. Options
 * must be registered before Parse, which rejects names it does not find. Wrong options and help
 * requests leave through fail, which prints and hands the error back. PrintDefaults walks the same
 * map, so the list comes out sorted by name.
 */
#include "internal/base/flags.hpp"

#include <charconv>
#include <iostream>
#include <sstream>

#include "internal/base/log.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::flags {

namespace {

// Parse adds these to its messages with %v, so only their text reaches the caller, not their
// identity.
const Error kParseError = NewError("parse error");
const Error kRangeError = NewError("value out of range");

// Takes these exact spellings only: "yes" or "tRUE" is a parse error.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kParseError);
}

// Go's ParseInt with base 0: an optional sign, then decimal, or 0x / 0o / 0b
// (or a leading 0 for octal), with "_" between digits.
Result<int64_t> parseInt(std::string_view s) {
  // The sign is taken off first and applied to the magnitude at the end, so "-0x10" reads as -16.
  // A second sign stays in the digits, where from_chars refuses it.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal; "010" loses its leading zero and reads as octal, giving 8.
  if (s.size() >= 2 && s[0] == '0') {
    char c = strutil::ToLowerASCII(s[1]);
    if (c == 'x' || c == 'o' || c == 'b') {
      base = c == 'x' ? 16 : c == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  // Underscores only between digits (or after a base prefix).
  std::string digits;
  bool last_underscore = false;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      // Refuses "1__0", "_1" and "1_", while "0x_10" passes because an underscore may follow the
      // prefix.
      if (last_underscore || (i == 0 && !prefixed) || i + 1 == s.size()) return Fail(kParseError);
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    digits.push_back(s[i]);
  }
  if (digits.empty()) {
    if (prefixed && base == 8) return int64_t{0};  // "0"
    return Fail(kParseError);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) return Fail(kRangeError);
  // from_chars stops at the first character outside the base, so the end must have been reached:
  // "12a" and "08" fail here.
  if (ec != std::errc() || p != digits.data() + digits.size()) return Fail(kParseError);
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (v > kMaxPos + 1) return Fail(kRangeError);
    // The smallest int64_t is one further from zero than the largest, so its magnitude 2^63 does
    // not fit a positive int64_t and the result is returned directly.
    return v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  if (v > kMaxPos) return Fail(kRangeError);
  return static_cast<int64_t>(v);
}

// Go's UnquoteUsage: a name between back quotes in the usage becomes the
// value's name in the list; otherwise the kind's own.
std::pair<std::string, std::string> unquoteUsage(std::string_view usage, std::string_view kind_name) {
  // "a `number` of days" gives the name "number" and the text "a number of days". An unpaired back
  // quote leaves the usage as it stands.
  size_t a = usage.find('`');
  if (a != std::string_view::npos) {
    size_t b = usage.find('`', a + 1);
    if (b != std::string_view::npos) {
      std::string name(usage.substr(a + 1, b - a - 1));
      std::string text = std::string(usage.substr(0, a)) + name + std::string(usage.substr(b + 1));
      return {name, text};
    }
  }
  return {std::string(kind_name), std::string(usage)};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::add(std::string name, std::string usage, Kind kind, void* target,
                            std::string def_text) {
  // The name is copied here because the next line moves it into the map key. Registering a name
  // twice replaces the earlier option, whose variable then gets no more values.
  Flag f{name, std::move(usage), kind, target, std::move(def_text)};
  auto [it, _] = flags_.insert_or_assign(std::move(name), std::move(f));
  return it->second;
}

void FlagSet::StringVar(std::string& target, std::string name, std::string def, std::string usage) {
  // The default is copied before def is moved into the default text, so the target holds it even
  // if Parse never runs.
  target = def;
  add(std::move(name), std::move(usage), Kind::String, &target, std::move(def));
}

void FlagSet::IntVar(int64_t& target, std::string name, int64_t def, std::string usage) {
  target = def;
  add(std::move(name), std::move(usage), Kind::Int, &target, std::to_string(def));
}

void FlagSet::BoolVar(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  add(std::move(name), std::move(usage), Kind::Bool, &target, def ? "true" : "false");
}

void FlagSet::DurationVar(std::chrono::nanoseconds& target, std::string name, std::chrono::nanoseconds def,
                          std::string usage) {
  target = def;
  add(std::move(name), std::move(usage), Kind::Duration, &target, DurationText(def));
}

void FlagSet::StringsVar(std::vector<std::string>& target, std::string name, std::string usage) {
  target.clear();
  add(std::move(name), std::move(usage), Kind::Strings, &target, "");
}

std::string& FlagSet::String(std::string name, std::string def, std::string usage) {
  // owned_ is a deque, so adding further options does not move this element; the returned
  // reference and the pointer kept in the flag both stay valid.
  auto& v = std::get<std::string>(owned_.emplace_back(std::string()));
  StringVar(v, std::move(name), std::move(def), std::move(usage));
  return v;
}

int64_t& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto& v = std::get<int64_t>(owned_.emplace_back(int64_t{0}));
  IntVar(v, std::move(name), def, std::move(usage));
  return v;
}

bool& FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto& v = std::get<bool>(owned_.emplace_back(false));
  BoolVar(v, std::move(name), def, std::move(usage));
  return v;
}

std::chrono::nanoseconds& FlagSet::Duration(std::string name, std::chrono::nanoseconds def,
                                            std::string usage) {
  auto& v = std::get<std::chrono::nanoseconds>(owned_.emplace_back(std::chrono::nanoseconds(0)));
  DurationVar(v, std::move(name), def, std::move(usage));
  return v;
}

std::vector<std::string>& FlagSet::Strings(std::string name, std::string usage) {
  auto& v = std::get<std::vector<std::string>>(owned_.emplace_back(std::vector<std::string>()));
  StringsVar(v, std::move(name), std::move(usage));
  return v;
}

bool FlagSet::Changed(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.changed;
}

std::ostream& FlagSet::output() const {
  return out_ ? *out_ : std::cerr;
}

// Converts before it writes, so a value that fails leaves the target and the changed mark as they
// were.
Error FlagSet::set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      break;
    case Kind::Int: {
      Result<int64_t> v = parseInt(value);
      if (!v) return v.error();
      *static_cast<int64_t*>(f.target) = *v;
      break;
    }
    case Kind::Bool: {
      Result<bool> v = parseBool(value);
      if (!v) return v.error();
      *static_cast<bool*>(f.target) = *v;
      break;
    }
    case Kind::Duration: {
      Result<std::chrono::nanoseconds> v = timeutil::ParseDuration(value);
      // Every duration failure is reported with the same short text as a malformed number.
      if (!v) return kParseError;
      *static_cast<std::chrono::nanoseconds*>(f.target) = *v;
      break;
    }
    case Kind::Strings:
      static_cast<std::vector<std::string>*>(f.target)->emplace_back(value);
      break;
  }
  f.changed = true;
  return {};
}

// Hands its argument back unchanged, so Parse can print and return in one statement. A help
// request gets no message line before the list.
Error FlagSet::fail(Error err) {
  std::ostream& out = output();
  if (err != ErrHelp) out << err.Text() << "\n";
  if (usage_) {
    usage_(out);
  } else {
    if (name_.empty()) {
      out << "Usage:\n";
    } else {
      out << "Usage of " << name_ << ":\n";
    }
    PrintDefaults(out);
  }
  out.flush();
  return err;
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  // args_ is filled only at the end, so Args() is empty after a failed Parse. Targets set before
  // the failure keep their new values, and changed marks are not reset between calls.
  args_.clear();
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone and non-options end the options
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        i++;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // "---x" arrives here as "-x" and "-=x" as "=x"; neither has a usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fail(Errorf("bad flag syntax: %s", s)));
    }
    i++;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--name=a=b" gives the value "a=b". "--name=" gives an empty
    // value that still counts as given, so the next argument is left alone. The value is cut out
    // first because name is shortened next.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Fail(fail(ErrHelp));
      return Fail(fail(Errorf("flag provided but not defined: -%s", name)));
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      if (value) {
        if (Error e = set(f, *value)) {
          return Fail(fail(Errorf("invalid boolean value %q for -%s: %v", *value, name, e)));
        }
      } else if (Error e = set(f, "true")) {
        return Fail(fail(Errorf("invalid boolean flag %s: %v", name, e)));
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return Fail(fail(Errorf("flag needs an argument: -%s", name)));
      // Takes the next argument whatever it looks like, even "--", and moves i past it.
      value = args[i++];
    }
    if (Error e = set(f, *value))
      return Fail(fail(Errorf("invalid value %q for flag -%s: %v", *value, name, e)));
  }
  // i is the first unread index: for "--keep 7 f.pdf" it is 1 after the name and 2 after the
  // value, which leaves "f.pdf".
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return args_;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string_view kind_name;
    switch (f.kind) {
      case Kind::String:
        kind_name = "string";
        break;
      case Kind::Int:
        kind_name = "int";
        break;
      case Kind::Bool:
        kind_name = "";
        break;
      case Kind::Duration:
        kind_name = "duration";
        break;
      case Kind::Strings:
        kind_name = "value";
        break;
    }
    auto [value_name, usage] = unquoteUsage(f.usage, kind_name);
    // Two spaces, a dash and one letter make four characters, the longest start that still takes
    // its usage after a tab; a value name pushes it over.
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter boolean keeps its usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += strutil::ReplaceAll(usage, "\n", "\n    \t");
    // A default equal to the kind's zero value is not shown, but a string option whose default is
    // the text "0" still shows it.
    bool zero = f.def_text.empty() || (f.kind == Kind::Int && f.def_text == "0") ||
                (f.kind == Kind::Bool && f.def_text == "false") ||
                (f.kind == Kind::Duration && f.def_text == "0s");
    if (!zero) {
      if (f.kind == Kind::String) {
        line += " (default " + Quote(f.def_text) + ")";
      } else {
        line += " (default " + f.def_text + ")";
      }
    }
    out << line << "\n";
  }
}

std::string FlagSet::Defaults() const {
  std::ostringstream os;
  PrintDefaults(os);
  return os.str();
}

}  // namespace tarnel::flags
