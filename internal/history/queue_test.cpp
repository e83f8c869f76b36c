/*
 * Tests the upload queue of the store against a real database file: how rows move between states,
 * which row a claim takes, what housekeeping deletes, and how transactions, threads and closing
 * behave. Helpers on the fixture drive a row to a starting state through the store's public calls,
 * so the tests depend on those calls working in order: observe, queue, claim, then finish or set
 * the state. Time comes from the fixture's clock, which tests move by hand with advance(), except
 * in the threaded test, which claims with the system clock. Some tests open a second connection to
 * the file to read what is really stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/timeutil.hpp"
#include "internal/history/store.hpp"
#include "internal/history/store_test_support.hpp"

namespace tarnel::history {
namespace {

using namespace std::chrono_literals;
using storetest::baseTime;
using storetest::StoreFixture;

using storetest::kAcct;
constexpr const char* kFolder = "folder-1";

class HistoryQueueTest : public StoreFixture {
 public:
  // One hour before the base time, so a file time is not mistaken for the row's own times. The
  // offset is in milliseconds because that is the unit the queue stores; a finer step would be
  // lost.
  SysTime mtime(int n = 0) const { return baseTime() - 1h + std::chrono::milliseconds(n); }

  // Uses EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After
  // a failure the caller goes on with a default Item, so later checks may fail as well.
  Item observe(const std::string& path, int64_t size = 100, int mt = 0, const char* acct = kAcct) {
    auto it = store_->Observe(acct, kFolder, path, size, mtime(mt));
    EXPECT_TRUE(it) << it.error().Text();
    return it.value_or(Item{});
  }
  Item get(int64_t id) {
    auto it = store_->Get(id);
    EXPECT_TRUE(it) << it.error().Text();
    return it.value_or(Item{});
  }
  // Takes whichever row comes first for the account at the fixture's present time. The caller
  // cannot ask for a certain row.
  Item claim(const char* acct = kAcct) {
    auto it = store_->Claim(acct, now());
    EXPECT_TRUE(it) << it.error().Text();
    return it.value_or(Item{});
  }

  // Brings a fresh row at path to state through the operations that lead there.
  Item reach(const std::string& path, std::string_view state) {
    // Callers need a path that has no row yet: Observe hands back an existing queued, sending or
    // error row as it is, and the steps below would then start from the wrong state.
    Item it = observe(path);
    if (state == StateSeen) return get(it.ID);
    if (state == StateSettling) {
      EXPECT_FALSE(store_->SetState(it.ID, StateSettling, "", {}));
      return get(it.ID);
    }
    // The hash and the reference are not empty, so that a later check for empty fields proves that
    // a restart cleared them.
    EXPECT_FALSE(store_->Queue(it.ID, "ab12", "ref-" + path));
    if (state == StateQueued) return get(it.ID);
    // Claims the account's first row, not this one by ID. No other queued or due row of kAcct with
    // a smaller (next_at, id) may be waiting, or that row would become sending in place of this
    // one.
    claim();
    if (state == StateSending) return get(it.ID);
    if (state == StateError) {
      // Due only in 5 s, so claims made at the present time pass over this row and further calls
      // of reach still get their own.
      EXPECT_FALSE(store_->SetState(it.ID, StateError, "HTTP 503", now() + 5s));
      return get(it.ID);
    }
    // A gone row passes through sent first. SetState leaves job_uuid alone, so it still carries
    // "job-1".
    EXPECT_FALSE(store_->Finish(it.ID, state == StateRejected ? StateRejected : StateSent, "job-1"));
    if (state == StateGone) {
      EXPECT_FALSE(store_->SetState(it.ID, StateGone, "", {}));
    }
    return get(it.ID);
  }
};

TEST_F(HistoryQueueTest, OpenMakesAnOwnerOnlyFolderAndKeepsAnExistingFile) {
#ifdef _WIN32
  GTEST_SKIP() << "owner-only access is the folder's ACL on Windows, not its mode bits";
#endif
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config").string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Item a = observe("/w/a.pdf");
  ASSERT_FALSE(store_->SetMeta("k", "v"));
  ASSERT_FALSE(store_->Close());

  // Reopening the same file must find both the queue row, compared field by field, and the meta
  // value.
  auto again = Store::Open(path_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Get(a.ID).value_or(Item{}), a);
  EXPECT_EQ((*again)->GetMeta("k").value_or(""), "v");

  // A plain connection, apart from the store, can check the journal mode because SQLite records
  // WAL in the database file itself.
  auto raw = Database::Open(path_);
  ASSERT_TRUE(raw);
  auto jm = raw->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(jm && jm->Step().value_or(false));
  EXPECT_EQ(jm->Text(0), "wal");
  // The inner query sorts the names before they are joined, which gives a fixed string to compare.
  // Indexes SQLite makes by itself, as for a unique constraint, are filtered out by their name
  // prefix.
  auto idx = raw->Prepare(
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
      "'index' AND name NOT LIKE 'sqlite_%' ORDER BY name)");
  ASSERT_TRUE(idx && idx->Step().value_or(false));
  EXPECT_EQ(idx->Text(0), "events_account,events_ref,jobs_account,queue_folder,queue_state");
}

TEST_F(HistoryQueueTest, OpenFailsWhenTheFolderCannotBeMade) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where the parent folder would have to be, so no folder can be made there
  // whatever the user's rights.
  std::ofstream(dir_ / "file") << "x";
  auto s = Store::Open((dir_ / "file" / "agent.db").string());
  EXPECT_FALSE(s);
}

TEST_F(HistoryQueueTest, NewFileIsSeenWithItsTimes) {
  Item it = observe("/w/a.pdf", 42, 7);
  EXPECT_GT(it.ID, 0);
  EXPECT_EQ(it.AccountID, kAcct);
  EXPECT_EQ(it.FolderUUID, kFolder);
  EXPECT_EQ(it.State, StateSeen);
  EXPECT_EQ(it.Size, 42);
  EXPECT_EQ(it.MTime, mtime(7));
  EXPECT_EQ(it.FirstSeen, now());
  EXPECT_EQ(it.StableAt, now());
  EXPECT_EQ(it.UpdatedAt, now());
  // The insert names neither next_at nor attempts, so these two values come from the table's
  // defaults.
  EXPECT_TRUE(timeutil::IsZero(it.NextAt));
  EXPECT_EQ(it.Attempts, 0);
}

TEST_F(HistoryQueueTest, SamePathUnderTwoAccountsGivesTwoRows) {
  Item a = observe("/w/a.pdf", 1, 0, "acct-a");
  Item b = observe("/w/a.pdf", 1, 0, "acct-b");
  EXPECT_NE(a.ID, b.ID);
  // InFolder does not filter by account and finds both rows, while Pending sees only the one of
  // its account.
  EXPECT_EQ(store_->InFolder(kFolder).value().size(), 2u);
  EXPECT_EQ(store_->Pending("acct-a").value().size(), 1u);
}

// Every transition of a row: the state it starts in, what happens, and the
// state it ends in (with further checks where the operation sets more).
TEST_F(HistoryQueueTest, StateTransitions) {
  struct Case {
    const char* name;
    std::string_view from;
    std::function<void(HistoryQueueTest&, const Item&)> op;
    std::string_view to;  // "" = deleted
    // Gets the row as read before and after the operation. It may be nullptr where the end state
    // is the whole check.
    std::function<void(const Item& before, const Item& after)> check;
  };
  // Only the size differs, 100 becoming 101, which is enough to count as changed. The other folder
  // shows that an existing row does not take over a new folder.
  auto observeChanged = [](HistoryQueueTest& t, const Item& it) {
    ASSERT_TRUE(t.store_->Observe(kAcct, "other-folder", it.Path, it.Size + 1, t.mtime()));
  };
  auto observeSame = [](HistoryQueueTest& t, const Item& it) {
    ASSERT_TRUE(t.store_->Observe(kAcct, kFolder, it.Path, it.Size, it.MTime));
  };
  auto restarted = [](const Item& before, const Item& after) {
    EXPECT_EQ(after.ID, before.ID);
    EXPECT_EQ(after.FolderUUID, before.FolderUUID);  // the first folder stays
    EXPECT_EQ(after.Size, before.Size + 1);
    EXPECT_EQ(after.Attempts, 0);
    EXPECT_EQ(after.SHA256, "");
    EXPECT_EQ(after.JobUUID, "");
    EXPECT_EQ(after.ClientRef, "");
    EXPECT_EQ(after.LastError, "");
    EXPECT_TRUE(timeutil::IsZero(after.NextAt));
    // A restarted row counts as newly found, so FirstSeen moves too. A changed row that is still
    // seen or settling keeps its FirstSeen.
    EXPECT_GT(after.FirstSeen, before.FirstSeen);
    EXPECT_EQ(after.StableAt, after.UpdatedAt);
  };
  // Compares whole items, UpdatedAt included. As the clock has moved on before the operation, this
  // also shows that nothing was written to the row.
  auto untouched = [](const Item& before, const Item& after) { EXPECT_EQ(after, before); };
  // A delay of 0s stands for an unset time, stored as next_at 0, and not for the present moment.
  auto setState = [](std::string_view state, std::string err = "", std::chrono::seconds next = 0s) {
    // Captures by copy, because the returned function runs after this call's parameters are gone.
    return [=](HistoryQueueTest& t, const Item& it) {
      SysTime at = next == 0s ? SysTime{} : t.now() + next;
      ASSERT_FALSE(t.store_->SetState(it.ID, state, err, at));
    };
  };
  auto queue = [](HistoryQueueTest& t, const Item& it) {
    ASSERT_FALSE(t.store_->Queue(it.ID, "ff00", "cref"));
  };
  auto claimIt = [](HistoryQueueTest& t, const Item& it) {
    auto c = t.store_->Claim(kAcct, t.now());
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->ID, it.ID);
    EXPECT_EQ(c->State, StateSending);
    EXPECT_EQ(c->Attempts, it.Attempts + 1);
  };
  auto finish = [](std::string_view state) {
    return
        [=](HistoryQueueTest& t, const Item& it) { ASSERT_FALSE(t.store_->Finish(it.ID, state, "job-9")); };
  };
  auto forget = [](HistoryQueueTest& t, const Item& it) { ASSERT_FALSE(t.store_->Forget(it.ID)); };
  // The row was last updated 24 h and 11 ms ago by then: 10 ms from the loop and the rest from
  // here. That is just past the 24 h for which finished rows are kept. The 90 days passed in apply
  // to jobs and events only, so they do not save a sent or gone row.
  auto prune = [](HistoryQueueTest& t, const Item&) {
    t.advance(24h + 1ms);
    ASSERT_FALSE(t.store_->Prune(90 * 24h));
  };

  const std::vector<Case> cases = {
      {"new look of a changed file restarts a sent row", StateSent, observeChanged, StateSeen, restarted},
      {"new look of a changed file restarts a rejected row", StateRejected, observeChanged, StateSeen,
       restarted},
      {"new look of a changed file restarts a gone row", StateGone, observeChanged, StateSeen, restarted},
      {"an unchanged sent file is not sent again", StateSent, observeSame, StateSent, untouched},
      {"an unchanged rejected file is not sent again", StateRejected, observeSame, StateRejected, untouched},
      {"a changed seen file starts settling again", StateSeen, observeChanged, StateSeen,
       [](const Item& b, const Item& a) {
         EXPECT_EQ(a.Size, b.Size + 1);
         EXPECT_EQ(a.FirstSeen, b.FirstSeen);
         EXPECT_GT(a.StableAt, b.StableAt);
         EXPECT_EQ(a.FolderUUID, kFolder);
       }},
      {"a changed settling file is seen again", StateSettling, observeChanged, StateSeen, nullptr},
      {"an unchanged seen file is left as it is", StateSeen, observeSame, StateSeen, untouched},
      {"an unchanged settling file is left as it is", StateSettling, observeSame, StateSettling, untouched},
      {"a queued row ignores a changed file", StateQueued, observeChanged, StateQueued, untouched},
      {"a sending row ignores a changed file", StateSending, observeChanged, StateSending, untouched},
      {"an error row ignores a changed file", StateError, observeChanged, StateError, untouched},
      {"seen unchanged, settle time not over", StateSeen, setState(StateSettling), StateSettling, nullptr},
      {"settling file could not be hashed", StateSettling, setState(StateSettling, "locked"), StateSettling,
       [](const Item&, const Item& a) { EXPECT_EQ(a.LastError, "locked"); }},
      {"seen file hashed", StateSeen, queue, StateQueued,
       [](const Item&, const Item& a) {
         EXPECT_EQ(a.SHA256, "ff00");
         EXPECT_EQ(a.ClientRef, "cref");
       }},
      {"settling file hashed", StateSettling, queue, StateQueued, nullptr},
      {"queued row claimed", StateQueued, claimIt, StateSending,
       [](const Item& b, const Item& a) { EXPECT_EQ(a.Attempts, b.Attempts + 1); }},
      {"sending row sent", StateSending, finish(StateSent), StateSent,
       [](const Item&, const Item& a) {
         EXPECT_EQ(a.JobUUID, "job-9");
         EXPECT_EQ(a.LastError, "");
       }},
      {"sending row rejected", StateSending, finish(StateRejected), StateRejected, nullptr},
      {"sent original could not be moved", StateSent, setState(StateSent, "access denied"), StateSent,
       [](const Item&, const Item& a) {
         EXPECT_EQ(a.LastError, "access denied");
         // Noting the failed move through SetState must not lose the job the upload created.
         EXPECT_EQ(a.JobUUID, "job-1");
       }},
      {"attempt failed", StateSending, setState(StateError, "HTTP 500", 5s), StateError,
       [](const Item&, const Item& a) { EXPECT_EQ(a.LastError, "HTTP 500"); }},
      {"computer disconnected", StateSending, setState(StateQueued), StateQueued, nullptr},
      {"upload engine starts", StateSending,
       [](HistoryQueueTest& t, const Item&) { EXPECT_EQ(t.store_->ResetSending(kAcct).value_or(-1), 1); },
       StateQueued,
       [](const Item& b, const Item& a) {
         // ResetSending writes only the state and the update time, so the interrupted attempt
         // stays counted.
         EXPECT_EQ(a.Attempts, b.Attempts);
         EXPECT_EQ(a.NextAt, b.NextAt);
       }},
      {"request refused by the Tarnel", StateSending, setState(StateSeen, "422 bad"), StateSeen, nullptr},
      {"file vanished before sending", StateSettling, forget, "", nullptr},
      {"original deleted after sending", StateSent, forget, "", nullptr},
      {"old sent row pruned", StateSent, prune, "", nullptr},
      {"old gone row pruned", StateGone, prune, "", nullptr},
      {"old rejected row kept", StateRejected, prune, StateRejected, nullptr},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh path for each case makes Observe insert a new row, even though finished rows of
    // earlier cases may remain.
    const std::string path = "/w/case" + std::to_string(n++) + ".pdf";
    Item before = reach(path, c.from);
    ASSERT_EQ(before.State, c.from);
    // Without this step, times written by the operation would equal the earlier ones, and the
    // checks for a later FirstSeen or StableAt would fail.
    advance(10ms);
    c.op(*this, before);
    auto after = store_->Get(before.ID);
    if (c.to.empty()) {
      ASSERT_FALSE(after);
      EXPECT_TRUE(Is(after.error(), ErrNoRows));
      // The row is deleted, so there is nothing waiting to clear away for the next case.
      continue;
    }
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->State, c.to);
    if (c.check) c.check(before, *after);
    // Rows left waiting would be claimed by the next case.
    for (const Item& p : std::vector<Item>(store_->Pending(kAcct).value()))
      ASSERT_FALSE(store_->Forget(p.ID));
  }
}

TEST_F(HistoryQueueTest, ClaimOrderAndDueTimes) {
  Item late_err = reach("/w/1", StateError);  // due in 5 s
  Item zero_err = reach("/w/2", StateError);
  ASSERT_FALSE(store_->SetState(zero_err.ID, StateError, "x", {}));  // next_at 0: due at once
  Item q1 = reach("/w/3", StateQueued);
  Item q2 = reach("/w/4", StateQueued);
  ASSERT_TRUE(store_->Observe("other", kFolder, "/w/5", 1, mtime()));
  // InFolder sorts by id, so the row just inserted is the last one. It is queued next, so that
  // only the account filter keeps it from being claimed.
  Item other = store_->InFolder(kFolder).value().back();
  ASSERT_FALSE(store_->Queue(other.ID, "x", "y"));

  // The smallest next_at first, ties to the smallest id; the error not yet due
  // waits, and another account's row is never taken.
  std::vector<int64_t> got;
  // Ends because a claimed row becomes sending and no longer matches. The keys are (0, id) for the
  // three rows taken, so the error row made second comes before both queued ones.
  for (;;) {
    auto c = store_->Claim(kAcct, now());
    if (!c) {
      EXPECT_TRUE(Is(c.error(), ErrNoRows)) << c.error().Text();
      break;
    }
    got.push_back(c->ID);
  }
  EXPECT_THAT(got, ::testing::ElementsAre(zero_err.ID, q1.ID, q2.ID));
  EXPECT_EQ(get(late_err.ID).State, StateError);
  EXPECT_EQ(get(other.ID).State, StateQueued);

  // Exactly the due time: the comparison includes equality, so the row is taken at 5 s and not
  // only after it.
  auto due = store_->Claim(kAcct, now() + 5s);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->ID, late_err.ID);
  // The first attempt was the claim inside reach, this is the second.
  EXPECT_EQ(due->Attempts, 2);
  EXPECT_EQ(due->UpdatedAt, now() + 5s);
  // Claim changes its returned copy by hand instead of reading the row again, so the two must be
  // compared to show they agree.
  EXPECT_EQ(get(late_err.ID), *due);

  // No transaction was left open by the empty claims.
  EXPECT_FALSE(store_->WithTx(Background(), [] { return Error(); }));
}

TEST_F(HistoryQueueTest, SetStateWithUnsetTimeStoresZero) {
  Item it = reach("/w/a", StateSending);
  // Stores a time other than zero first, so the next call has something to overwrite.
  ASSERT_FALSE(store_->SetState(it.ID, StateError, "boom", now() + 1s));
  ASSERT_FALSE(store_->SetState(it.ID, StateError, "boom", SysTime{}));
  // Reads the raw integer, past the conversion to a time that Get applies.
  auto raw = Database::Open(path_);
  ASSERT_TRUE(raw);
  auto st = raw->Prepare("SELECT next_at FROM queue WHERE id = ?");
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->Bind(1, it.ID));
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Int(0), 0);
  // The row is in error, not sending, so nothing is reset.
  EXPECT_EQ(store_->ResetSending(kAcct).value_or(-1), 0);
}

TEST_F(HistoryQueueTest, CountsPendingAndInFolder) {
  reach("/w/1", StateSeen);
  reach("/w/2", StateSeen);
  reach("/w/3", StateError);
  // The claim on the way to sent skips the error row above, which is due only in 5 s.
  reach("/w/4", StateSent);
  auto counts = store_->Counts(kAcct);
  ASSERT_TRUE(counts);
  // States without rows are missing from the map rather than present with 0, since the grouping
  // yields only states that occur.
  EXPECT_EQ(*counts, (CountMap{{"seen", 2}, {"error", 1}, {"sent", 1}}));
  auto pending = store_->Pending(kAcct);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_LT((*pending)[0].ID, (*pending)[1].ID);
  EXPECT_EQ(store_->InFolder(kFolder).value().size(), 4u);
  EXPECT_TRUE(store_->InFolder("nope").value().empty());
  EXPECT_TRUE(store_->Counts("nobody").value().empty());
}

TEST_F(HistoryQueueTest, GetOfAMissingRowIsTheNoRowsError) {
  auto it = store_->Get(12345);
  ASSERT_FALSE(it);
  EXPECT_TRUE(Is(it.error(), ErrNoRows));
}

TEST_F(HistoryQueueTest, WithTxCommitsOrRollsBack) {
  Item a = observe("/w/a");
  Error boom = NewError("boom");
  // An error returned by the function undoes its writes and comes back to the caller as it was.
  EXPECT_EQ(store_->WithTx(Background(),
                           [&] {
                             EXPECT_FALSE(store_->SetState(a.ID, StateSettling, "", {}));
                             return boom;
                           }),
            boom);
  EXPECT_EQ(get(a.ID).State, StateSeen);

  EXPECT_FALSE(store_->WithTx(Background(), [&] {
    // A claim inside the transaction nests in it.
    EXPECT_FALSE(store_->Queue(a.ID, "h", "r"));
    EXPECT_TRUE(store_->Claim(kAcct, now()));
    return Error();
  }));
  EXPECT_EQ(get(a.ID).State, StateSending);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  // With a context cancelled beforehand, the function must not run at all.
  EXPECT_TRUE(Is(store_->WithTx(ctx,
                                [&] {
                                  ran = true;
                                  return Error();
                                }),
                 ErrCanceled));
  EXPECT_FALSE(ran);
}

TEST_F(HistoryQueueTest, TwoThreadsClaimingNeverGetTheSameRow) {
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; i++) {
    Item it = observe("/w/f" + std::to_string(i));
    ASSERT_FALSE(store_->Queue(it.ID, "h", "r"));
  }
  // Each thread has its own connection to the same file, as two processes would.
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (size_t t = 0; t < got.size(); t++) {
    // The index is captured by value because the loop goes on changing it. Every thread appends to
    // its own list in a vector that no longer grows, so the lists need no lock.
    threads.emplace_back([&, t] {
      std::unique_ptr<Store> own;
      Store* s = store_.get();
      // Odd threads open their own store and even ones share store_. This tests both the lock
      // within one store and the database's write lock between connections.
      if (t % 2 == 1) {
        auto o = Store::Open(path_);
        if (!o) {
          ADD_FAILURE() << "open: " << o.error().Text();
          return void(failures++);
        }
        own = std::move(*o);
        s = own.get();
      }
      for (;;) {
        // The time passed decides only which error rows are due. These rows are all queued, so the
        // real clock does not affect which are found.
        auto c = s->Claim(kAcct, SystemClock().Now());
        if (!c) {
          // Running out of rows is the normal end of a thread; another error counts as a failure.
          if (!Is(c.error(), ErrNoRows)) {
            ADD_FAILURE() << "claim: " << c.error().Text();
            failures++;
          }
          return;
        }
        got[t].push_back(c->ID);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> all;
  size_t total = 0;
  for (const auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  // The two checks work together: a row claimed twice would give a total of 201 with only 200
  // different ids, and a row never claimed would leave the set short.
  EXPECT_EQ(total, static_cast<size_t>(kRows));
  EXPECT_EQ(all.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(store_->Counts(kAcct).value(), (CountMap{{"sending", kRows}}));
}

TEST_F(HistoryQueueTest, CloseWaitsForTheCallUnderWayAndLaterCallsFail) {
  Item a = observe("/w/a");
  std::atomic<bool> inside{false};
  std::atomic<bool> tx_done{false};
  Error tx_err;
  std::thread worker([&] {
    tx_err = store_->WithTx(Background(), [&] {
      // Tells the main thread that the transaction is open. The sleep then gives Close time to
      // arrive while it is still under way.
      inside = true;
      std::this_thread::sleep_for(200ms);
      // This call is part of work begun before Close, so it must still succeed while Close waits.
      Error e = store_->SetState(a.ID, StateSettling, "", {});
      tx_done = true;
      return e;
    });
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(store_->Close());
  // Already true when Close returns, before the join, which proves that Close itself waited.
  EXPECT_TRUE(tx_done.load());
  worker.join();
  // Read only after the join, because tx_err is a plain variable written by the worker.
  EXPECT_FALSE(tx_err) << tx_err.Text();

  EXPECT_TRUE(Is(store_->Get(a.ID).error(), ErrClosed));
  EXPECT_TRUE(Is(store_->SetState(a.ID, StateSeen, "", {}), ErrClosed));
  EXPECT_TRUE(Is(store_->Claim(kAcct, now()).error(), ErrClosed));
  Event ev;
  ev.AccountID = "a";
  ev.Kind = "k";
  EXPECT_TRUE(Is(store_->Add(ev).error(), ErrClosed));
  // Closing a second time is not an error.
  EXPECT_FALSE(store_->Close());

  auto again = Store::Open(path_);
  ASSERT_TRUE(again);
  // The new state is in the file, so the transaction was committed before the store closed.
  EXPECT_EQ((*again)->Get(a.ID).value().State, StateSettling);
}

TEST(HistoryItemTest, StringAndJson) {
  Item it;
  it.ID = 7;
  it.Path = "/srv/in/scan 1.pdf";
  it.Size = 1024;
  it.State = "queued";
  it.Attempts = 2;
  // The text shows the last part of the path, not its folders, and the state in capitals.
  EXPECT_EQ(it.String(), "scan 1.pdf [QUEUED] 1024 bytes attempts=2");
  it.UpdatedAt = baseTime();
  json::Ordered j = it.ToJson();
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // Checks the order of the keys as well as their names, so moving a field in the output fails
  // here.
  EXPECT_THAT(keys, ::testing::ElementsAre("ID", "AccountID", "FolderUUID", "Path", "Size", "MTime", "SHA256",
                                           "State", "Attempts", "NextAt", "LastError", "JobUUID", "FirstSeen",
                                           "StableAt", "UpdatedAt", "ClientRef"));
  // An unset time is written as the first day of year 1, not as 1970, although the queue table
  // stores it as 0.
  EXPECT_EQ(j["MTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(timeutil::ParseRFC3339(j["UpdatedAt"].get<std::string>()).value(), baseTime());
  EXPECT_EQ(j["ID"], 7);
}

}  // namespace
}  // namespace tarnel::history
