/*
 * Tests the store's jobs, events, meta values and pruning, along with the JSON and detail access
 * of Job and Event. The store tests run on the shared fixture, whose clock stands still until
 * advance moves it, so times can be compared exactly. Rows are written through the store and read
 * back through its queries; one test breaks columns over a second connection to see how they read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/timeutil.hpp"
#include "internal/history/store.hpp"
#include "internal/history/store_test_support.hpp"

namespace tarnel::history {
namespace {

using namespace std::chrono_literals;
using storetest::baseTime;
using storetest::StoreFixture;

using storetest::kAcct;

using storetest::event;
// A job of the fixture's account. Every one is named a.pdf unless a test changes it, so a search
// for ".pdf" finds them all.
Job job(std::string uuid, SysTime received, std::string status = "done") {
  Job j;
  j.UUID = std::move(uuid);
  j.AccountID = kAcct;
  j.Status = std::move(status);
  j.FileName = "a.pdf";
  j.ReceivedAt = received;
  return j;
}

// Zero-padded to four digits, 7 giving "u0007", so that text order is number order. Meant for 0 to
// 9999.
std::string uuidOf(int i) {
  std::string s = std::to_string(i);
  return "u" + std::string(4 - s.size(), '0') + s;
}

using HistoryJobsTest = StoreFixture;

TEST_F(HistoryJobsTest, SaveJobKeepsTheFirstAccountAndSetsUpdatedAt) {
  Job j = job("u1", baseTime() - 1h, "processing");
  j.Bytes = 2048;
  j.Result = {{"pages", 3}, {"ok", true}};
  // The second step is an empty map, which must come back as a step of its own.
  j.Steps = {{{"name", "ocr"}, {"ms", 1.5}}, {}};
  j.UpdatedAt = baseTime() - 100h;  // not used
  ASSERT_FALSE(store_->SaveJob(j));

  auto got = store_->Jobs(kAcct, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  Job want = j;
  // The only field that may differ from what was saved: the clock's time replaces the one set 100
  // hours back.
  want.UpdatedAt = now();
  EXPECT_EQ((*got)[0], want);

  advance(1min);
  Job again = job("u1", baseTime() - 30min, "done");
  // The uuid alone decides the conflict, so this save lands on the first account's row and must
  // not move it.
  again.AccountID = "someone else";
  again.FinishedAt = baseTime();
  ASSERT_FALSE(store_->SaveJob(again));
  got = store_->Jobs(kAcct, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].AccountID, kAcct);
  EXPECT_EQ((*got)[0].Status, "done");
  EXPECT_EQ((*got)[0].ReceivedAt, baseTime() - 30min);
  EXPECT_EQ((*got)[0].FinishedAt, baseTime());
  EXPECT_EQ((*got)[0].UpdatedAt, now());
  // The second job had no result or steps, and those empty values replaced the stored ones.
  EXPECT_TRUE((*got)[0].Result.empty());
  EXPECT_TRUE((*got)[0].Steps.empty());
  EXPECT_TRUE(store_->Jobs("someone else", 0).value().empty());
}

TEST_F(HistoryJobsTest, JobsNewestFirstTiesByUuidAndDefaultLimit) {
  // 205 jobs a minute apart and the two below make 207, enough for the default limit of 200 to
  // cut.
  for (int i = 0; i < 205; i++)
    ASSERT_FALSE(store_->SaveJob(job(uuidOf(i), baseTime() - std::chrono::minutes(i))));
  // Saved before "tie-a" on purpose: getting "tie-a" first shows that the uuid settles a tie, not
  // the order of writing.
  ASSERT_FALSE(store_->SaveJob(job("tie-b", baseTime() + 1h)));
  ASSERT_FALSE(store_->SaveJob(job("tie-a", baseTime() + 1h)));
  auto all = store_->Jobs(kAcct, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200u);
  EXPECT_EQ((*all)[0].UUID, "tie-a");
  EXPECT_EQ((*all)[1].UUID, "tie-b");
  EXPECT_EQ((*all)[2].UUID, uuidOf(0));
  EXPECT_EQ(store_->Jobs(kAcct, -1).value().size(), 200u);
  EXPECT_EQ(store_->Jobs(kAcct, 3).value().size(), 3u);
}

// The search runs in the query, so an old job past the newest rows is found,
// and the text is taken literally (no LIKE wildcards from the person).
TEST_F(HistoryJobsTest, JobsSearchFindsOlderRowsByNameChannelMessageOrError) {
  // These 250 are all newer than the jobs below, so a search that only filtered the newest 200
  // would miss what it is asked for.
  for (int i = 0; i < 250; i++)
    ASSERT_FALSE(store_->SaveJob(job(uuidOf(i), baseTime() - std::chrono::minutes(i))));
  Job old = job("old", baseTime() - 300min);
  old.FileName = "Contrato_100%_final.pdf";
  ASSERT_FALSE(store_->SaveJob(old));
  Job named = job("chan", baseTime() - 400min);
  named.ChannelName = "Albaranes";
  // Channel and message both match "albaranes", yet the job must be listed once.
  named.Message = "Entregado en Albaranes";
  ASSERT_FALSE(store_->SaveJob(named));
  Job failed = job("err", baseTime() - 500min, "error");
  failed.Error = "sin canal para .docx";
  ASSERT_FALSE(store_->SaveJob(failed));
  // Shares the file name of "old", so only the account filter keeps it out of the results.
  Job other = old;
  other.UUID = "other";
  other.AccountID = "someone else";
  ASSERT_FALSE(store_->SaveJob(other));

  // A failed query is recorded as a test failure and gives an empty list, so the remaining cases
  // still run.
  const auto uuids = [&](std::string_view search, int limit = 0) {
    std::vector<std::string> out;
    auto got = store_->Jobs(kAcct, limit, search);
    if (!got)
      ADD_FAILURE() << got.error().Text();
    else
      for (const Job& j : *got) out.push_back(j.UUID);
    return out;
  };
  // As a wildcard "_" would match every job; taken literally it is only in the name of "old". The
  // "100%_" case also shows trimming, and ".DOCX" shows that LIKE ignores ASCII case.
  const struct {
    std::string_view search;
    std::vector<std::string> want;
  } cases[] = {
      {"contrato", {"old"}},      {"  100%_  ", {"old"}}, {"0%", {"old"}},
      {"albaranes", {"chan"}},    {".DOCX", {"err"}},     {"_", {"old"}},
      {"no está en ninguno", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uuids(c.search), c.want) << c.search;
  EXPECT_EQ(uuids("").size(), 200u);
  EXPECT_EQ(uuids("   ").size(), 200u);
  // A search and a limit together: every a.pdf matches, and the two newest are kept.
  EXPECT_EQ(uuids(".pdf", 2), (std::vector<std::string>{uuidOf(0), uuidOf(1)}));
}

TEST_F(HistoryJobsTest, JobStatsCountsFromTheGivenTime) {
  ASSERT_FALSE(store_->SaveJob(job("a", baseTime() - 48h, "done")));
  ASSERT_FALSE(store_->SaveJob(job("b", baseTime() - 1h, "done")));
  ASSERT_FALSE(store_->SaveJob(job("c", baseTime(), "rejected")));
  ASSERT_FALSE(store_->SaveJob(job("d", SysTime{}, "queued")));
  // Job "b" lies exactly on the limit and is counted; "a" is 47 hours too old, and "d" has no
  // received time.
  EXPECT_EQ(store_->JobStats(kAcct, baseTime() - 1h).value(), (CountMap{{"done", 1}, {"rejected", 1}}));
  // An unset start takes in everything, even the job without a received time.
  EXPECT_EQ(store_->JobStats(kAcct, SysTime{}).value(),
            (CountMap{{"done", 2}, {"rejected", 1}, {"queued", 1}}));
  EXPECT_TRUE(store_->JobStats("other", SysTime{}).value().empty());
}

TEST_F(HistoryJobsTest, UnreadableJsonColumnsReadAsEmpty) {
  Job j = job("u1", baseTime());
  j.Result = {{"x", 1}};
  ASSERT_FALSE(store_->SaveJob(j));
  // A second connection to the same file, since the store's own methods write only well-formed
  // JSON here.
  auto raw = Database::Open(path_);
  ASSERT_TRUE(raw);
  // The two columns fail in different ways: the result does not parse, while the steps are valid
  // JSON but an object where an array is needed.
  ASSERT_FALSE(raw->Exec("UPDATE jobs SET result = '{broken', steps = '{\"not\":\"an array\"}'"));
  auto got = store_->Jobs(kAcct, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].Result.empty());
  EXPECT_TRUE((*got)[0].Steps.empty());
}

TEST_F(HistoryJobsTest, MetaValues) {
  auto missing = store_->GetMeta("jobs_since:x");
  ASSERT_TRUE(missing);
  // A missing key reads as empty text, not as an error.
  EXPECT_EQ(*missing, "");
  ASSERT_FALSE(store_->SetMeta("jobs_since:x", "2026-12-15T08:00:00Z"));
  ASSERT_FALSE(store_->SetMeta("jobs_since:x", "2026-12-16T08:00:00Z"));
  EXPECT_EQ(store_->GetMeta("jobs_since:x").value(), "2026-12-16T08:00:00Z");

  // By prefix, byte for byte (the "_" and "%" of LIKE are plain here).
  for (const char* k : {"w:1", "w:ñ", "w_2", "w%3", "x:w:4", "w"}) ASSERT_FALSE(store_->SetMeta(k, k));
  auto got = store_->MetaWithPrefix("w:");
  ASSERT_TRUE(got) << got.error().Text();
  // "w_2" and "w%3" lack the colon, "x:w:4" has the prefix only further in, and "w" is shorter
  // than the prefix.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"w:1", "w:1"}, {"w:ñ", "w:ñ"}}));
  ASSERT_FALSE(store_->DeleteMeta("w:1"));
  // Deleting a key that is not there succeeds.
  ASSERT_FALSE(store_->DeleteMeta("w:missing"));
  EXPECT_EQ(store_->MetaWithPrefix("w:").value().size(), 1u);
  EXPECT_EQ(store_->GetMeta("w:1").value(), "");
}

TEST(HistoryJobTest, JsonUsesTheFieldNames) {
  Job j = job("u1", baseTime());
  j.Steps = {{{"b", 1}, {"a", 2}}};
  json::Ordered o = j.ToJson();
  std::vector<std::string> keys;
  for (auto& [k, _] : o.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("UUID", "AccountID", "Status", "FileName", "Bytes", "SHA256", "Source",
                                     "SourceRef", "ChannelUUID", "ChannelName", "Message", "Error", "Result",
                                     "Steps", "ReceivedAt", "FinishedAt", "UpdatedAt"));
  // The keys come out as a, b although they were given as b, a: a step is a std::map, which sorts
  // them.
  EXPECT_EQ(json::DumpCompact(o["Steps"]), R"([{"a":2,"b":1}])");
  EXPECT_EQ(json::DumpCompact(o["Result"]), "{}");
  // The job was never finished, and an unset time is written as the first day of year 1.
  EXPECT_EQ(o["FinishedAt"], "0001-01-01T00:00:00Z");
}

using HistoryEventsTest = StoreFixture;

TEST_F(HistoryEventsTest, AddNeedsAnAccountAndAKind) {
  Event e = event("", "", "t");
  // The exact words matter: the activity log's test looks for the same text in its warning.
  EXPECT_EQ(store_->Add(e).error().Text(), "history: an event needs an account and a kind");
  e = event("print", "", "t");
  e.AccountID = "";
  EXPECT_TRUE(Is(store_->Add(e).error(), ErrEventIncomplete));
}

TEST_F(HistoryEventsTest, AddReplacesByReferenceOnly) {
  // Two equal events without a reference must become two entries.
  auto a = store_->Add(event("print", "", "Invoice"));
  auto b = store_->Add(event("print", "", "Invoice"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  Event first = event("print", "job-1", "Invoice", "started");
  first.Detail = {{"pages", 2}};
  auto id = store_->Add(first);
  ASSERT_TRUE(id);
  // Kept before the clock moves on, to compare with the entry after its replacement an hour later.
  const SysTime first_at = now();
  advance(1h);
  Event later = event("print", "job-1", "Invoice v2", "done");
  later.Target = "HP-1";
  // Given but not stored, because a replacement leaves the entry's time alone.
  later.At = now();
  auto same = store_->Add(later);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *id);
  // Another kind or account with the same reference is another entry.
  EXPECT_NE(store_->Add(event("output", "job-1", "x")).value(), *id);

  auto got = store_->Events(kAcct, {"print"}, "", 0);
  ASSERT_TRUE(got);
  // The two without a reference and the replaced one; the "output" entry is left out by its kind.
  // All three share one time, so the highest id comes first.
  ASSERT_EQ(got->size(), 3u);
  const Event& e = (*got)[0];  // the replaced entry stays at its first time
  EXPECT_EQ(e.ID, *id);
  EXPECT_EQ(e.At, first_at);
  EXPECT_EQ(e.Title, "Invoice v2");
  EXPECT_EQ(e.Target, "HP-1");
  EXPECT_EQ(e.State, "done");
  // The later report had no detail, so the page count of the first is gone.
  EXPECT_TRUE(e.Detail.empty());
  EXPECT_EQ(e.Ref, "job-1");
}

TEST_F(HistoryEventsTest, UpdateChangesStateAndOnlyAGivenDetail) {
  Event e = event("data_run", "r1", "Sync");
  e.Detail = {{"rows", 10}};
  int64_t id = store_->Add(e).value();
  ASSERT_FALSE(store_->Update(id, "done", "", std::nullopt));
  Event got = store_->Events(kAcct, {}, "", 0).value().at(0);
  EXPECT_EQ(got.State, "done");
  EXPECT_EQ(got.Num("rows"), 10);

  // An empty map is a given detail and clears the stored rows count, unlike the nullopt above.
  ASSERT_FALSE(store_->Update(id, "failed", "timeout", JsonMap{}));
  got = store_->Events(kAcct, {}, "", 0).value().at(0);
  EXPECT_EQ(got.State, "failed");
  EXPECT_EQ(got.Error, "timeout");
  EXPECT_TRUE(got.Detail.empty());

  // Id 0 is accepted without an error, and the next line shows that the stored entry did not
  // change.
  EXPECT_FALSE(store_->Update(0, "x", "y", JsonMap{{"a", 1}}));
  EXPECT_EQ(store_->Events(kAcct, {}, "", 0).value().at(0), got);
}

TEST_F(HistoryEventsTest, SearchIsLiteralAndOrderIsNewestFirst) {
  struct Row {
    const char* title;
    const char* target;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"100% done", "", ""},    {"1000 done", "", ""},     {"a_b", "", ""},         {"axb", "", ""},
      {"plain", "C:\\out", ""}, {"plain", "", "disk 50%"}, {"back\\slash", "", ""},
  };
  for (const Row& r : rows) {
    Event e = event("output", "", r.title);
    e.Target = r.target;
    e.Error = r.error;
    ASSERT_TRUE(store_->Add(e));
    // One second between entries makes the expected order simply the reverse of the table.
    advance(1s);
  }
  auto titles = [&](std::string search, std::vector<std::string> kinds = {}, int limit = 0) {
    std::vector<std::string> out;
    // Copied into a vector first, because the loop would not keep the temporary Result alive.
    for (const Event& e : std::vector<Event>(store_->Events(kAcct, kinds, search, limit).value()))
      out.push_back(e.Title);
    return out;
  };
  using ::testing::ElementsAre;
  // Were "%" a wildcard here, "1000 done" would match too. "plain" is found through its error
  // text, "disk 50%".
  EXPECT_THAT(titles("0%"), ElementsAre("plain", "100% done"));
  // "axb" would match if "_" stood for any character.
  EXPECT_THAT(titles("a_b"), ElementsAre("a_b"));
  // The escape character itself can be searched for; "plain" matches through its target, C:\out.
  EXPECT_THAT(titles("\\"), ElementsAre("back\\slash", "plain"));
  EXPECT_THAT(titles("  DONE "), ElementsAre("1000 done", "100% done"));
  EXPECT_EQ(titles("   ").size(), rows.size());
  EXPECT_EQ(titles("", {}, 2).size(), 2u);
  EXPECT_TRUE(titles("", {"print", "edit"}).empty());
  EXPECT_EQ(titles("", {"print", "output"}).size(), rows.size());

  // Equal times come newest id first.
  Event x = event("edit", "", "same-1");
  x.At = baseTime();
  Event y = event("edit", "", "same-2");
  y.At = baseTime();
  // Written first, so it has the lower id and must come second.
  ASSERT_TRUE(store_->Add(x));
  ASSERT_TRUE(store_->Add(y));
  EXPECT_THAT(titles("", {"edit"}), ElementsAre("same-2", "same-1"));
}

TEST(HistoryEventTest, DetailValuesAndText) {
  Event e;
  e.Kind = "print";
  e.Title = "Invoice";
  e.State = "done";
  e.Detail = {{"f", 2.9}, {"neg", -2.9}, {"i", 7}, {"s", "text"}, {"b", true}, {"big", 1e300}};
  EXPECT_EQ(e.Num("f"), 2);
  // Cut toward zero: rounding down would give -3.
  EXPECT_EQ(e.Num("neg"), -2);
  EXPECT_EQ(e.Num("i"), 7);
  EXPECT_EQ(e.Num("s"), 0);
  // A boolean does not count as the number 1.
  EXPECT_EQ(e.Num("b"), 0);
  EXPECT_EQ(e.Num("missing"), 0);
  // 1e300 is far beyond 64 bits, so it is held at the largest value instead of overflowing.
  EXPECT_EQ(e.Num("big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(e.Str("s"), "text");
  // Str does not turn a number into text.
  EXPECT_EQ(e.Str("i"), "");
  EXPECT_EQ(e.String(), "print Invoice [DONE]");
  json::Ordered o = e.ToJson();
  std::vector<std::string> keys;
  for (auto& [k, _] : o.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "account_id", "kind", "ref", "title", "target", "state",
                                           "error", "detail", "at"));
}

TEST_F(HistoryEventsTest, NumbersReadBackFromTheStore) {
  Event e = event("print", "", "t");
  e.Detail = {{"copies", 2.9}, {"pages", 12}};
  ASSERT_TRUE(store_->Add(e));
  Event got = store_->Events(kAcct, {}, "", 0).value().at(0);
  // The fraction survives storage as JSON and is cut only when Num reads it.
  EXPECT_EQ(got.Num("copies"), 2);
  EXPECT_EQ(got.Num("pages"), 12);
}

using HistoryPruneTest = StoreFixture;

TEST_F(HistoryPruneTest, RemovesByAgeAndKeepsTheRest) {
  // Queue rows: sent and gone go after 24 h without change, whatever the age.
  auto row = [&](const std::string& path, std::string_view state) {
    Item it = store_->Observe(kAcct, "f", path, 1, SysTime{}).value();
    // Sets the state directly, so that a row need not go through the claim cycle to be sent or
    // gone.
    EXPECT_FALSE(store_->SetState(it.ID, state, "", {}));
    return it.ID;
  };
  int64_t sent_old = row("/a", StateSent);
  int64_t gone_old = row("/b", StateGone);
  int64_t rejected_old = row("/c", StateRejected);
  int64_t seen_old = row("/d", StateSeen);
  // One millisecond past the 24 hours, which puts the four rows above over the limit and leaves
  // "/e" as a new one.
  advance(24h + 1ms);
  int64_t sent_new = row("/e", StateSent);

  const auto age = 90 * 24h;
  // These two sit on either side of the limit: a millisecond too old goes, exactly 90 days stays.
  ASSERT_FALSE(store_->SaveJob(job("old", now() - age - 1ms)));
  ASSERT_FALSE(store_->SaveJob(job("edge", now() - age)));
  // Without a received time its age is unknown; it must stay, although an unset time is earlier
  // than any limit.
  ASSERT_FALSE(store_->SaveJob(job("untimed", SysTime{})));
  Event old_ev = event("print", "", "old");
  old_ev.At = now() - age - 1s;
  Event new_ev = event("print", "", "new");
  new_ev.At = now() - age + 1s;
  ASSERT_TRUE(store_->Add(old_ev));
  ASSERT_TRUE(store_->Add(new_ev));

  ASSERT_FALSE(store_->Prune(age));
  std::vector<std::string> jobs;
  for (const Job& j : std::vector<Job>(store_->Jobs(kAcct, 0).value())) jobs.push_back(j.UUID);
  EXPECT_THAT(jobs, ::testing::UnorderedElementsAre("edge", "untimed"));
  std::vector<std::string> evs;
  for (const Event& e : std::vector<Event>(store_->Events(kAcct, {}, "", 0).value())) evs.push_back(e.Title);
  EXPECT_THAT(evs, ::testing::ElementsAre("new"));
  EXPECT_FALSE(store_->Get(sent_old));
  EXPECT_FALSE(store_->Get(gone_old));
  // As old as the two removed rows, but neither rejected nor seen is a state that this pruning
  // takes.
  EXPECT_TRUE(store_->Get(rejected_old));
  EXPECT_TRUE(store_->Get(seen_old));
  EXPECT_TRUE(store_->Get(sent_new));
}

}  // namespace
}  // namespace tarnel::history
