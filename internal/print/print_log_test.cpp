// The print log: the reader's answer, the cursor file, and the passes of the
// service's loop run by real PowerShell over the stand-in Windows cmdlets.
#include "internal/print/print_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

using testpwsh::WindowsComputer;

// Record 8 has a time that cannot be parsed and disappears; 7 and 9 keep their order.
TEST(PrintLogParse, EntriesKeepTheirOrderBadTimesAreSkippedNegativePagesAreZero) {
  auto got = parsePrintLog(
      R"([{"Record":7,"At":"2026-03-01T10:00:00.1234567Z","User":"ana","Printer":"Recepción","Pages":3},)"
      R"({"Record":8,"At":"yesterday","User":"b","Printer":"p","Pages":1},)"
      R"({"Record":9,"At":"2026-03-01T11:00:00+01:00","User":"c","Printer":"q","Pages":-4}])");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "307-7");
  EXPECT_EQ((*got)[0].Printer, "Recepción");
  EXPECT_EQ((*got)[1].Record, 9u);
  EXPECT_EQ((*got)[1].Pages, 0);
  // 11:00 at +01:00 is the same moment as 10:00 UTC, so the offset is applied and not just
  // dropped.
  EXPECT_EQ(timeutil::FormatRFC3339((*got)[1].At), "2026-03-01T10:00:00Z");
  EXPECT_EQ(
      (*got)[0].ToJson().dump(),
      R"({"id":"307-7","user":"ana","printer":"Recepción","pages":3,"at":"2026-03-01T10:00:00.1234567Z"})");

  for (const char* empty : {"", "  \n", "null"}) {
    auto none = parsePrintLog(empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  // A field of the wrong type fails the whole answer, unlike a bad time, which costs only its own
  // entry.
  EXPECT_FALSE(parsePrintLog(R"([{"Record":"seven"}])"));
  EXPECT_FALSE(parsePrintLog("{not json"));
}

// The last two cases differ: the first overflows 64 bits and is held at the largest value, the
// second is exactly that value and parses normally.
TEST(PrintLogCursor, ReadsANumberBetweenBlanksAndAnythingElseAsZero) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{{" 41 \n", 41},
                                         {"word", 0},
                                         {"", 0},
                                         {"-3", 0},
                                         {"12x", 0},
                                         {"99999999999999999999999", UINT64_MAX},
                                         {"18446744073709551615", UINT64_MAX}}) {
    EXPECT_EQ(parsePrintLogCursor(c.text), c.want) << c.text;
  }
}

// Checks the script as text, so it needs no PowerShell. The fragments are those the passes rely
// on: the cursor, the strict comparison after it, the oldest first, the batch size, the restart
// and the array output.
TEST(PrintLogScript, AsksAfterTheCursorOldestFirstAndRestartsAfterAClearedLog) {
  std::string s = printLogScript(41);
  EXPECT_NE(s.find("$cursor = [uint64]41\n"), std::string::npos);
  EXPECT_NE(s.find("EventRecordID>$cursor"), std::string::npos);
  EXPECT_NE(s.find("-Oldest -MaxEvents 500"), std::string::npos);
  EXPECT_NE(s.find("-lt $cursor) { $cursor = [uint64]0 }"), std::string::npos);
  EXPECT_NE(s.find("ConvertTo-Json -InputObject @($out) -Compress"), std::string::npos);
}

// The computer's print log with n print events from record `from` on.
json::Value printLog(uint64_t from, uint64_t n) {
  // The script reads properties by position: 2 is the user, 4 the printer and 7 the pages, here
  // "u", "P" and "1". The other places are only filled so that these positions hold.
  json::Value list = json::Value::array();
  for (uint64_t r = from; r < from + n; ++r) {
    list.push_back({{"Id", 307},
                    {"RecordId", r},
                    {"TimeCreated", "2026-03-01T10:00:00Z"},
                    {"Properties", {"1", "doc", "u", "PC", "P", "IP_1", "10", "1"}}});
  }
  // The list is keyed by the log's full name, the same one the script asks for.
  return {{"events", {{"Microsoft-Windows-PrintService/Operational", list}}}};
}

// Holds the sender and the enabler behind switches that a test flips between passes. The callbacks
// capture the fixture, so a PrintLog from make() must not outlive it. Read stays unset, so passes
// run the real script.
class PrintLogPass : public ::testing::Test {
 protected:
  PrintLog make() {
    return PrintLog({.Log = Logger::Stderr(Level::Error),
                     .CursorFile = cursor(),
                     .Wanted = [this] { return wanted_; },
                     .Send =
                         [this](const Context&, const std::vector<PrintLogEntry>& e) {
                           // A refusal is returned before anything is recorded, so sent_ holds
                           // accepted entries only.
                           if (refuse_) return NewError("tarnel: 500");
                           sent_.insert(sent_.end(), e.begin(), e.end());
                           return Error();
                         },
                     .Enable =
                         [this](const Context&) {
                           ++enables_;
                           return enableFails_ ? NewError("wevtutil: access denied") : Error();
                         }});
  }
  std::filesystem::path cursor() const { return dir_ / "printlog.cursor"; }

  const ::tarnel::testing::TempDir tmp_{"tarnel-printlog"};
  const std::filesystem::path dir_ = tmp_.path;
  bool wanted_ = true, refuse_ = false, enableFails_ = false;
  int enables_ = 0;
  std::vector<PrintLogEntry> sent_;
};

// With 500 events a batch the passes bring 500, 500 and 200. The fourth finds nothing new but
// still runs its script, hence four scripts for three useful passes.
TEST_F(PrintLogPass, ABacklogOf1200DrainsInThreePassesWithNoneLost) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc(printLog(1, 1200));
  PrintLog log = make();
  for (int i = 0; i < 4; ++i) log.Tick(Background());
  ASSERT_EQ(sent_.size(), 1200u);
  // Record i + 1 at each place proves at once that nothing is missing, repeated or out of order.
  for (size_t i = 0; i < sent_.size(); ++i) ASSERT_EQ(sent_[i].Record, i + 1);
  EXPECT_EQ(ReadPrintLogCursor(cursor()), 1200u);
  EXPECT_EQ(enables_, 1) << "switched on once per process";
  EXPECT_EQ(pc.Scripts().size(), 4u);
}

// The saved cursor is 1200 but the newest record is 3, so the log must have been cleared. The pass
// starts from 0, sends all three and moves the cursor back to 3.
TEST_F(PrintLogPass, AClearedLogStartsAgainFromItsFirstRecord) {
  TARNEL_NEED_PWSH();
  ASSERT_FALSE(WritePrintLogCursor(cursor(), 1200));
  WindowsComputer pc(printLog(1, 3));
  PrintLog log = make();
  log.Tick(Background());
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(ReadPrintLogCursor(cursor()), 3u);
}

// Goes through the cases that must not move the cursor, using one PrintLog all along so that its
// state carries over from pass to pass.
TEST_F(PrintLogPass, TheCursorStaysWhenNothingIsNewTheSendFailsOrTheLogIsGone) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc(printLog(1, 0));
  PrintLog log = make();
  log.Tick(Background());
  EXPECT_FALSE(std::filesystem::exists(cursor())) << "no new events: the file is not written";
  pc.SetState(printLog(1, 2));
  refuse_ = true;
  log.Tick(Background());
  EXPECT_FALSE(std::filesystem::exists(cursor()));
  refuse_ = false;
  log.Tick(Background());
  // Exactly two, not four: the refused pass recorded nothing, and the next one read the same two
  // entries again because the cursor had not moved.
  EXPECT_EQ(sent_.size(), 2u) << "sent again after the Tarnel refused";
  // Puts the cursor back to 0, so that a pass that wrongly moved it would show.
  ASSERT_FALSE(WritePrintLogCursor(cursor(), 0));
  pc.SetState({{"broken", {{"Get-WinEvent", "The RPC server is unavailable."}}}});
  log.Tick(Background());
  EXPECT_EQ(ReadPrintLogCursor(cursor()), 0u);
  EXPECT_EQ(sent_.size(), 2u);
}

// The checks come in the order of Tick: while the log is unwanted not even the enabler is called,
// and while the enabler fails no script runs.
TEST_F(PrintLogPass, NothingIsReadWhenUnwantedOrWhileTheLogCannotBeSwitchedOn) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc(printLog(1, 1));
  PrintLog log = make();
  wanted_ = false;
  log.Tick(Background());
  EXPECT_EQ(enables_, 0);
  wanted_ = true;
  enableFails_ = true;
  log.Tick(Background());
  log.Tick(Background());
  EXPECT_EQ(enables_, 2) << "tried again at the next pass";
  EXPECT_TRUE(pc.Scripts().empty());
  enableFails_ = false;
  log.Tick(Background());
  // The entry that waited through the failed attempts is delivered as soon as the log can be
  // switched on.
  EXPECT_EQ(sent_.size(), 1u);
}

// Runs without PowerShell because the reader is passed in. Its error is wrapped, so this also
// covers that ErrNoPrintLog is recognised inside another error.
TEST_F(PrintLogPass, AReaderWithoutALogEndsThePassSilently) {
  PrintLog log({.Log = Logger::Stderr(Level::Error),
                .CursorFile = cursor(),
                .Wanted = [] { return true; },
                .Read = [](const Context&, uint64_t) -> Result<std::vector<PrintLogEntry>> {
                  return Fail(Errorf("here: %w", ErrNoPrintLog));
                },
                .Send =
                    [this](const Context&, const std::vector<PrintLogEntry>&) {
                      // The flag is borrowed as a marker here: it is still false at the end only
                      // if the sender was not called.
                      refuse_ = true;  // never called
                      return Error();
                    }});
  log.Tick(Background());
  EXPECT_FALSE(refuse_);
}

}  // namespace
}  // namespace tarnel::print
