// The option reader every command uses, after Go's flag package:
//   - an option is written with one or two dashes: -name or --name;
//   - its value follows "=" or is the next argument; a boolean stands alone
//     (true) or takes "=true" / "=false";
//   - reading stops at the first argument that is not an option ("-" alone is
//     not one), or after "--", which is dropped;
//   - -h, -help, --h and --help (unless defined) ask for help: ErrHelp;
//   - a wrong option prints its message and the option list to the output
//     (standard error by default) and fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::flags {

inline const Error ErrHelp = NewError("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Options bound to the caller's variables, which hold the default and must
  // outlive the reading.
  void StringVar(std::string& target, std::string name, std::string def, std::string usage);
  void IntVar(int64_t& target, std::string name, int64_t def, std::string usage);
  void BoolVar(bool& target, std::string name, bool def, std::string usage);
  void DurationVar(std::chrono::nanoseconds& target, std::string name, std::chrono::nanoseconds def,
                   std::string usage);
  // Repeatable: each use appends one value ("--range a --range b").
  void StringsVar(std::vector<std::string>& target, std::string name, std::string usage);

  // The same with the storage kept by the set; the reference stays valid as
  // long as the set lives.
  std::string& String(std::string name, std::string def, std::string usage);
  int64_t& Int(std::string name, int64_t def, std::string usage);
  bool& Bool(std::string name, bool def, std::string usage);
  std::chrono::nanoseconds& Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  std::vector<std::string>& Strings(std::string name, std::string usage);

  // Reads args (without the command's own name). Returns the arguments left
  // after the options. On a wrong option or a help request, prints (see
  // above) and returns the error: ErrHelp, or the reader's message such as
  // "flag provided but not defined: -x".
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // The arguments left by the last Parse.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the option was given on the command line.
  bool Changed(std::string_view name) const;

  // Where messages and the option list go (nullptr: standard error).
  void SetOutput(std::ostream* out) { out_ = out; }
  // Replaces the text printed for a wrong option or help (by default
  // "Usage of <name>:" and the option list).
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

  // The option list in Go's PrintDefaults form, sorted by name:
  //   "  -name type\n    \tusage (default x)\n"; a one-letter boolean fits on one line.
  void PrintDefaults(std::ostream& out) const;
  std::string Defaults() const;

  const std::string& Name() const { return name_; }

 private:
  enum class Kind { String, Int, Bool, Duration, Strings };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* target;
    std::string def_text;
    bool changed = false;
  };
  Flag& add(std::string name, std::string usage, Kind kind, void* target, std::string def_text);
  Error set(Flag& f, std::string_view value);
  Error fail(Error err);
  std::ostream& output() const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::deque<std::variant<std::string, int64_t, bool, std::chrono::nanoseconds, std::vector<std::string>>>
      owned_;
  std::vector<std::string> args_;
  std::ostream* out_ = nullptr;
  std::function<void(std::ostream&)> usage_;
};

}  // namespace tarnel::flags
