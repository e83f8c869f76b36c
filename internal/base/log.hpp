// Structured logging, one record a line, in the form of Go's slog text handler:
//   time=2026-12-15T08:01:47.123+01:00 level=INFO msg="config applied" key=value
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view LevelName(Level l);

// One key=value pair. The value is kept as its text and quoted when written
// if it needs it.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, double v);
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e ? e.Text() : "<nil>") {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  template <typename R, typename P>
  Attr(std::string k, std::chrono::duration<R, P> d);
};

using Attrs = std::vector<Attr>;

// Where finished lines go. Write is called with one line without its line end,
// possibly from many threads.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

std::shared_ptr<LogSink> StderrSink();

// A sink that keeps lines in memory; tests read them.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;  // all lines joined with line ends
 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Text of a value as slog writes it: bare, or quoted with Go's %q when empty or
// holding blanks, quotes, "=" or characters that do not print.
std::string LogValueText(std::string_view v);
bool LogNeedsQuoting(std::string_view v);

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  Logger(std::vector<std::shared_ptr<LogSink>> sinks, Level min);

  static Logger Discard() { return Logger(); }
  static Logger Stderr(Level min = Level::Info);

  // A logger that adds these attributes to every record.
  Logger With(Attrs attrs) const;
  bool Enabled(Level l) const;

  void Log(Level l, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Error, msg, attrs); }

  // The line that Log would write (without its line end) at this time.
  std::string Format(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                     const Attrs& attrs) const;

 private:
  struct Core {
    std::vector<std::shared_ptr<LogSink>> sinks;
    Level min = Level::Info;
  };
  std::shared_ptr<const Core> core_;
  Attrs with_;
};

std::string DurationText(std::chrono::nanoseconds d);  // Go's Duration.String(): "1.5s", "2m0s", "150ms"

template <typename R, typename P>
Attr::Attr(std::string k, std::chrono::duration<R, P> d)
    : key(std::move(k)), value(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

}  // namespace tarnel
