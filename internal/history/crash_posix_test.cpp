/*
 * Checks that the store's file stays consistent when a process writing to it dies by SIGKILL. A
 * forked child runs the upload cycle without end while the parent counts queue rows over its own
 * connection, kills the child, reopens the file and checks integrity, row rules and recovery. Both
 * rounds use one file, so the second starts from what the first kill left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/history/store.hpp"
#include "internal/history/store_test_support.hpp"

namespace tarnel::history {
namespace {

using namespace std::chrono_literals;

// The upload cycle, run by the child until it is killed.
[[noreturn]] void churn(const std::string& path) {
  auto opened = Store::Open(path);
  // _exit skips the exit handlers and stream buffers inherited from the test process; the code
  // shows up in the parent's failure message.
  if (!opened) _exit(2);
  Store& s = **opened;
  for (int64_t i = 0;; i++) {
    auto it = s.Observe("acct", "f", "/w/" + std::to_string(i), i, SysTime{});
    if (!it) _exit(3);
    // The child only churns until it is killed: the parent checks the file.
    Ignore(s.Queue(it->ID, "h", "r"), "churn: the parent checks the file");
    auto c = s.Claim("acct", SystemClock().Now());
    if (!c) continue;
    switch (i % 3) {
      case 0:
        Ignore(s.Finish(c->ID, StateSent, "job"), "churn: the parent checks the file");
        break;
      case 1:
        Ignore(s.SetState(c->ID, StateError, "HTTP 503", SystemClock().Now() + 5s),
               "churn: the parent checks the file");
        break;
      default:
        break;  // left in sending, as a killed upload would
    }
    Event ev;
    ev.AccountID = "acct";
    ev.Kind = "output";
    // Ten references in rotation: i = 13 writes to "3" again, so Add runs its update branch as
    // well as its insert.
    ev.Ref = std::to_string(i % 10);
    ev.Title = "t";
    Ignore(s.Add(ev), "churn: the parent checks the file");
  }
}

int64_t rows(const std::string& path) {
  auto db = Database::Open(path, {.BusyTimeoutMs = 5000});
  if (!db) return 0;
  auto st = db->Prepare("SELECT count(*) FROM queue");
  // A failed count reads as 0, which in the polling loop just means another try.
  if (!st || !st->Step().value_or(false)) return 0;
  return st->Int(0);
}

TEST(HistoryCrashTest, KilledInTheMiddleOfClaimsLeavesAValidStore) {
  auto dir = storetest::freshDir("crash");
  const std::string path = (dir / "agent.db").string();
  { ASSERT_TRUE(Store::Open(path)); }  // schema in place before the child starts

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // churn never returns, so the child cannot run on into the parent's assertions.
    if (pid == 0) churn(path);
    const int64_t start = rows(path);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rows(path) < start + 60 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Once the wait returns the child is gone, and its file locks with it, before the store is
    // opened again.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().Text();
    auto db = Database::Open(path);
    ASSERT_TRUE(db);
    auto check = db->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->Step().value_or(false));
    EXPECT_EQ(check->Text(0), "ok");
    // Rules a half-written change would break: a claimed row has counted its attempt, and a sent
    // row has its job's uuid.
    auto bad = db->Prepare(
        "SELECT count(*) FROM queue WHERE state NOT IN ('seen', 'queued', 'sending', 'error', 'sent') "
        "OR (state = 'sending' AND attempts < 1) OR (state = 'sent' AND job_uuid = '')");
    ASSERT_TRUE(bad && bad->Step().value_or(false));
    EXPECT_EQ(bad->Int(0), 0);

    auto reset = (*s)->ResetSending("acct");
    ASSERT_TRUE(reset) << reset.error().Text();
    // Every third step of churn leaves its claim in sending, so there must be rows to reset.
    EXPECT_GT(*reset, 0);
    EXPECT_EQ((*s)->Counts("acct").value().count("sending"), 0u);
    EXPECT_TRUE((*s)->Claim("acct", SystemClock().Now()));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::history
