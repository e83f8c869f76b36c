/*
 * Runs the activity log on a store from the shared fixture, with a memory sink catching its log
 * lines and a counter catching its change notices. Entries go in through note and mark, the
 * fixture's clock moves on where order matters, and recentEvents or Events reads the result back.
 * The last test closes the store to show that failures end as log text, zero ids and empty lists.
 */
#include "internal/history/activity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "internal/history/store_test_support.hpp"

namespace tarnel::history {
namespace {

using namespace std::chrono_literals;
using storetest::StoreFixture;

using storetest::kAcct;

using storetest::event;
// The callback made in log() captures this, so an ActivityLog must not outlive the fixture; tests
// keep it as a local. Tests that measure one step set changes_ back to 0 first.
class Activity : public StoreFixture {
 protected:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::atomic<int> changes_{0};
  ActivityLog log() {
    return ActivityLog(*store_, Logger({sink_}, Level::Debug), [this] { changes_++; });
  }
};

TEST_F(Activity, NoteFillsTheTimeAndReplacesByReference) {
  ActivityLog a = log();
  Event timed = event(KindPrint, "", "Set time");
  timed.At = now() - 1h;
  int64_t first = a.note(timed);
  advance(1s);
  int64_t second = a.note(event(KindPrint, "job-1", "Factura 1"));
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  EXPECT_EQ(changes_, 2);

  Event again = event(KindPrint, "job-1", "Factura 1 (2 copias)", "done");
  again.Detail = {{"pages", json::Value(3)}};
  advance(1s);
  // Kind and reference match the second note, so its id comes back instead of a new one, yet the
  // callback runs again.
  EXPECT_EQ(a.note(again), second);
  EXPECT_EQ(changes_, 3);

  std::vector<Event> events = a.recentEvents(kAcct, 30, {std::string(KindPrint)});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, second);
  EXPECT_EQ(events[0].Title, "Factura 1 (2 copias)");
  EXPECT_EQ(events[0].State, "done");
  EXPECT_EQ(events[0].Num("pages"), 3);
  EXPECT_EQ(events[0].At, now() - 1s);  // the first note's time stays
  // The clock has moved 2 s since the first note, so its own time, one hour before the start,
  // reads as now - 2s - 1h.
  EXPECT_EQ(events[1].At, now() - 2s - 1h);
}

TEST_F(Activity, Mark) {
  ActivityLog a = log();
  int64_t id = a.note(event(KindOutput, "f-1", "informe.pdf"));
  changes_ = 0;

  // 0 is the id note returns on failure, so a caller may pass it on: nothing is written and no
  // callback runs.
  a.mark(0, "done", "", std::nullopt);
  EXPECT_EQ(changes_, 0);

  a.mark(id, "error", "disco lleno", JsonMap{{"bytes", json::Value(10)}});
  EXPECT_EQ(changes_, 1);
  Event e = a.recentEvents(kAcct, 0, {}).at(0);
  EXPECT_EQ(e.State, "error");
  EXPECT_EQ(e.Error, "disco lleno");
  EXPECT_EQ(e.Num("bytes"), 10);

  a.mark(id, "done", "");  // no detail given: the stored one stays
  e = a.recentEvents(kAcct, 0, {}).at(0);
  EXPECT_EQ(e.State, "done");
  EXPECT_EQ(e.Num("bytes"), 10);

  a.mark(id + 100, "done", "");  // an entry that no longer exists
  // An update that matches no row is no error, so the callback still runs: one for "error", one
  // for "done" and this one make 3.
  EXPECT_EQ(changes_, 3);
}

TEST_F(Activity, Reading) {
  ActivityLog a = log();
  a.note(event(KindDataRun, "r1", "Ventas", "done"));
  advance(1s);
  a.note(event(KindDataWrite, "w1", "Stock", "done"));
  advance(1s);
  Event failed = event(KindEdit, "e1", "Contrato.docx", "error");
  failed.Error = "sin permiso de ventas";
  a.note(failed);
  // Same kind and title as the first entry, so only the account filter keeps it out of the lists
  // below.
  Event other = event(KindDataRun, "r2", "Ventas");
  other.AccountID = "other|t2";
  a.note(other);

  auto titles = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.Title);
    return out;
  };
  std::vector<std::string> data = {std::string(KindDataRun), std::string(KindDataWrite)};
  EXPECT_EQ(titles(a.recentEvents(kAcct, 30, data)), (std::vector<std::string>{"Stock", "Ventas"}));
  EXPECT_EQ(titles(a.recentEvents(kAcct, 1, data)), (std::vector<std::string>{"Stock"}));
  // A blank search reads as recentEvents does.
  EXPECT_EQ(titles(a.Events(kAcct, data, "  ", 200)), titles(a.recentEvents(kAcct, 200, data)));
  // The search looks at title, target and error.
  EXPECT_EQ(titles(a.Events(kAcct, {}, "ventas", 200)),
            (std::vector<std::string>{"Contrato.docx", "Ventas"}));
  // No active account: nothing.
  EXPECT_TRUE(a.recentEvents("", 30, {}).empty());
  EXPECT_TRUE(a.Events("", {}, "", 30).empty());
  EXPECT_EQ(sink_->Text(), "");
}

TEST_F(Activity, StoreFailuresAreLoggedNotReturned) {
  ActivityLog a = log();
  Event incomplete = event("", "x", "no kind");
  // Store::Add refuses the empty kind; note turns that into id 0 and a warning, without a
  // callback.
  EXPECT_EQ(a.note(incomplete), 0);
  EXPECT_EQ(changes_, 0);
  EXPECT_NE(
      sink_->Text().find("level=WARN msg=\"history: the event could not be written\" kind=\"\" ref=x error="
                         "\"history: an event needs an account and a kind\""),
      std::string::npos)
      << sink_->Text();

  // Taken while the store is open: mark needs a real id to reach the closed store, as 0 would
  // return early.
  int64_t id = a.note(event(KindPrint, "p", "x"));
  ASSERT_FALSE(store_->Close());
  changes_ = 0;
  EXPECT_EQ(a.note(event(KindPrint, "q", "y")), 0);
  a.mark(id, "done", "");
  EXPECT_EQ(changes_, 1);  // mark tells the window all the same
  EXPECT_TRUE(a.recentEvents(kAcct, 30, {}).empty());
  std::string logged = sink_->Text();
  EXPECT_NE(
      logged.find("msg=\"history: the event could not be updated\" id=" + std::to_string(id) + " error="),
      std::string::npos)
      << logged;
  EXPECT_NE(logged.find("msg=\"history: the events could not be read\" error="), std::string::npos);
}

}  // namespace
}  // namespace tarnel::history
