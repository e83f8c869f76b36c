/*
 * Carries Windows print events to a sender in passes. Each pass reads the cursor from its file,
 * asks PowerShell for the events after it, parses the JSON answer, sends the entries and only then
 * moves the cursor to the last one sent. A failure along the way leaves the cursor alone, so
 * entries may be sent twice but are not skipped because a send failed. Without a reader of its
 * own, a pass first switches the Windows log on, and it remembers that success for the life of the
 * object.
 */
#include "internal/print/print_log.hpp"

#include <charconv>
#include <limits>

#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/print/powershell.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

json::Ordered PrintLogEntry::ToJson() const {
  return json::Ordered{{"id", ID},
                       {"user", User},
                       {"printer", Printer},
                       {"pages", Pages},
                       {"at", timeutil::FormatRFC3339Nano(At)}};
}

Error EnablePrintLog(const Context& ctx) {
  std::filesystem::path program =
      fsutil::FromUtf8(sysenv::Getenv("SystemRoot")) / "System32" / "wevtutil.exe";
  auto [c, cancel] = WithTimeout(ctx, 30s);
  Result<proc::Output> out =
      proc::Run(c, {.program = fsutil::ToUtf8(program),
                    .args = {"sl", "Microsoft-Windows-PrintService/Operational", "/e:true"}});
  cancel();
  // Two kinds of failure meet here: the program could not be run, or it ran and reported failure
  // through its exit status. In the second case its trimmed output is added to the error.
  Error cause = out ? proc::ExitError(*out) : out.error();
  if (!cause) return {};
  return Errorf("print: enabling the print log: %w: %s", cause,
                std::string(strutil::TrimSpace(out ? out->output : "")));
}

std::string printLogScript(uint64_t cursor) {
  // The newest record of the whole log tells whether it was cleared since the
  // cursor was written; the events are then asked for after the cursor, the
  // oldest first, so that a backlog larger than one batch is never skipped.
  std::string c = std::to_string(cursor);
  // Get-WinEvent reports an error when no event matches, so SilentlyContinue overrides Stop there
  // and an empty log gives an empty list. With a cursor of 1200 and a newest record of 3, the
  // cursor drops to 0 and records 1 to 3 are read. Passing the array through InputObject keeps a
  // single event a JSON array; piping would unroll it to a bare object, which parsePrintLog does
  // not expect.
  return "$ErrorActionPreference = 'Stop'\n"
         "$log = 'Microsoft-Windows-PrintService/Operational'\n"
         "$cursor = [uint64]" +
         c +
         "\n"
         "$newest = @(Get-WinEvent -LogName $log -MaxEvents 1 -ErrorAction SilentlyContinue)\n"
         "if ($newest.Count -gt 0 -and [uint64]$newest[0].RecordId -lt $cursor) { $cursor = [uint64]0 }\n"
         "$filter = \"*[System[(EventID=307) and (EventRecordID>$cursor)]]\"\n"
         "$events = @(Get-WinEvent -LogName $log -FilterXPath $filter -Oldest -MaxEvents " +
         std::to_string(kPrintLogBatch) +
         " -ErrorAction SilentlyContinue | Sort-Object RecordId)\n"
         "$out = foreach ($e in $events) {\n"
         "  $p = $e.Properties\n"
         "  [pscustomobject]@{ Record = $e.RecordId; At = $e.TimeCreated.ToUniversalTime().ToString('o'); "
         "User = \"$($p[2].Value)\"; Printer = \"$($p[4].Value)\"; Pages = [int]\"$($p[7].Value)\" }\n"
         "}\n"
         "ConvertTo-Json -InputObject @($out) -Compress\n";
}

namespace {

struct rawEntry {
  uint64_t Record = 0;
  std::string At, User, Printer;
  int64_t Pages = 0;
  // The first field that fails to decode fails the entry, and with it the whole answer. The time
  // stays text here, so that parsePrintLog can drop an entry with a bad time without losing the
  // others.
  static Result<rawEntry> FromJson(const json::Value& v) {
    rawEntry r;
    if (!v.is_object()) return Fail(NewError("print log: an entry is not an object"));
    if (Error e = json::Get(v, "Record", r.Record)) return Fail(e);
    if (Error e = json::Get(v, "At", r.At)) return Fail(e);
    if (Error e = json::Get(v, "User", r.User)) return Fail(e);
    if (Error e = json::Get(v, "Printer", r.Printer)) return Fail(e);
    if (Error e = json::Get(v, "Pages", r.Pages)) return Fail(e);
    return r;
  }
};

}  // namespace

Result<std::vector<PrintLogEntry>> parsePrintLog(std::string_view out) {
  std::string_view text = strutil::TrimSpace(out);
  std::vector<PrintLogEntry> entries;
  // Blank output and a bare null both mean that there are no events, not a failure.
  if (text.empty() || text == "null") return entries;
  Result<json::Value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  std::vector<rawEntry> raw;
  if (Error e = json::Decode(*v, raw)) return Fail(e);
  for (const rawEntry& r : raw) {
    Result<SysTime> at = timeutil::ParseRFC3339(r.At);
    if (!at) continue;
    entries.push_back({.ID = "307-" + std::to_string(r.Record),
                       .User = r.User,
                       .Printer = r.Printer,
                       .Pages = r.Pages < 0 ? 0 : r.Pages,
                       .At = *at,
                       .Record = r.Record});
  }
  return entries;
}

Result<std::vector<PrintLogEntry>> ReadPrintLog(const Context& ctx, uint64_t cursor) {
  auto [c, cancel] = WithTimeout(ctx, 60s);
  PsResult r = ps(c, printLogScript(cursor));
  cancel();
  if (r.Failure) return Fail(Errorf("print: reading the print log: %w: %s", r.Failure, r.Text()));
  return parsePrintLog(r.Out);
}

uint64_t parsePrintLogCursor(std::string_view text) {
  std::string_view t = strutil::TrimSpace(text);
  if (t.empty()) return 0;
  // One character that is not a digit makes the whole text 0: "12x" must not be read as 12, nor
  // "-3" as 3.
  for (char ch : t) {
    if (ch < '0' || ch > '9') return 0;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // A newest record below this value makes the script take the log for a cleared one and read it
  // from the start.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

uint64_t ReadPrintLogCursor(const std::filesystem::path& file) {
  Result<std::string> text = fsutil::ReadFile(file);
  return text ? parsePrintLogCursor(*text) : 0;
}

Error WritePrintLogCursor(const std::filesystem::path& file, uint64_t cursor) {
  return fsutil::WriteFileAtomic(file, std::to_string(cursor), {.mode = 0600});
}

// The order matters: nothing is touched unless the log is wanted, and the cursor is written last.
void PrintLog::Tick(const Context& ctx) {
  if (!p_.Wanted || !p_.Wanted()) return;
  Reader read = p_.Read;
  // A reader that was passed in needs no Windows log, so switching it on is skipped. A failed
  // attempt leaves enabled_ false and is repeated at the next pass.
  if (!read) {
    if (!enabled_) {
      Error err = p_.Enable ? p_.Enable(ctx) : EnablePrintLog(ctx);
      if (err) {
        p_.Log.Warn("printlog: could not turn Windows' print log on", {{"error", err}});
        return;
      }
      enabled_ = true;
    }
    read = ReadPrintLog;
  }
  if (!p_.Send) return;

  uint64_t cursor = ReadPrintLogCursor(p_.CursorFile);
  Result<std::vector<PrintLogEntry>> entries = read(ctx, cursor);
  if (!entries) {
    // A platform without a print log would otherwise warn at every pass. Is also finds the error
    // when it is wrapped.
    if (!Is(entries.error(), ErrNoPrintLog))
      p_.Log.Warn("printlog: could not read it", {{"error", entries.error()}});
    return;
  }
  // Must come before back() below, which needs at least one entry. The cursor file stays as it is.
  if (entries->empty()) return;
  if (Error err = p_.Send(ctx, *entries)) {
    p_.Log.Warn("printlog: the Tarnel did not take it", {{"error", err}});
    return;
  }
  // Only a lost cursor: the same entries are read and sent again next time.
  if (Error err = WritePrintLogCursor(p_.CursorFile, entries->back().Record))
    p_.Log.Debug("printlog: the cursor could not be written", {{"error", err}});
}

}  // namespace tarnel::print
