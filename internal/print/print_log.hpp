// The Windows print log: every document Windows printed on this computer
// (event 307 of PrintService/Operational), read after a cursor kept in a
// file and handed to the Tarnel by the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace tarnel::print {

// A reader's way of saying that this platform keeps no such log.
inline const Error ErrNoPrintLog = NewError("print: no print log on this system");

// Events read in one pass at most: a larger backlog drains over passes.
inline constexpr int kPrintLogBatch = 500;

// One printed document.
struct PrintLogEntry {
  std::string ID;  // "307-" and the record number
  std::string User;
  std::string Printer;
  int64_t Pages = 0;
  SysTime At{};
  uint64_t Record = 0;  // not sent: drives the cursor

  // {"id", "user", "printer", "pages", "at"}
  json::Ordered ToJson() const;
};

// Switches the log on (wevtutil), within 30 seconds.
Error EnablePrintLog(const Context& ctx);
// The events after cursor, oldest first, at most kPrintLogBatch; from the
// start of the log again when its newest record is below the cursor (the log
// was cleared).
Result<std::vector<PrintLogEntry>> ReadPrintLog(const Context& ctx, uint64_t cursor);
std::string printLogScript(uint64_t cursor);
Result<std::vector<PrintLogEntry>> parsePrintLog(std::string_view out);

// The cursor file: one unsigned decimal number; anything else reads as 0,
// a number beyond 64 bits as the largest one.
uint64_t parsePrintLogCursor(std::string_view text);
uint64_t ReadPrintLogCursor(const std::filesystem::path& file);
Error WritePrintLogCursor(const std::filesystem::path& file, uint64_t cursor);

// One pass after another of the service's print-log loop.
class PrintLog {
 public:
  using Reader = std::function<Result<std::vector<PrintLogEntry>>(const Context&, uint64_t cursor)>;
  using Sender = std::function<Error(const Context&, const std::vector<PrintLogEntry>&)>;
  struct Params {
    Logger Log{};
    std::filesystem::path CursorFile{};
    std::function<bool()> Wanted{};                 // the Tarnel asks for the log
    Reader Read{};                                  // unset: the Windows log, switched on first
    Sender Send{};                                  // unset: nothing is sent
    std::function<Error(const Context&)> Enable{};  // unset: EnablePrintLog
  };
  explicit PrintLog(Params p) : p_(std::move(p)) {}
  // printLogTick. Only one task runs the passes.
  void Tick(const Context& ctx);

 private:
  Params p_;
  bool enabled_ = false;
};

}  // namespace tarnel::print
