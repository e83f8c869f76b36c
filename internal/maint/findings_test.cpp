// The findings outbox against the stand-in Tarnel: batches, refusals, the
// back-off, repeats, replacement, the file across a restart and the clearing
// of conditions that have gone.
#include "internal/maint/findings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/maint/maint_testing.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using testing::kStart;

// Takes type and queue from the key: "job_stuck:Q" gives "job_stuck" and "Q". Time and severity
// stay empty for Report to fill in, and another number of jobs gives another fingerprint.
api::Finding finding(const std::string& key, int jobs = 1) {
  return {.Key = key,
          .Type = key.substr(0, key.find(':')),
          .Queue = key.substr(key.find(':') + 1),
          .Evidence = {{"jobs", jobs}}};
}

struct Stub {
  stub::Tarnel tarnel;
  api::Client client;
  FakeClock clock{kStart};
  TempDir dir;
  int disconnects = 0;
  Stub() : client(api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())})) {
    // One request per post, so that a scripted failure is used up by one batch and the batch
    // counts below hold.
    client.MaxAttempts = 1;
  }
  Outbox::Options options() { return {.Dir = dir.path, .Time = &clock}; }
  void flush(Outbox& o) {
    o.Flush(Background(), ClientPoster(client), [this] { ++disconnects; });
  }
  std::vector<std::vector<std::string>> batches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& b : stub::FindingBatches(tarnel)) {
      auto& keys = out.emplace_back();
      for (const auto& f : b) keys.push_back(f["key"].get<std::string>());
    }
    return out;
  }
};

TEST(FindingsOutbox, Fingerprint) {
  api::Finding a = finding("job_stuck:Q");
  api::Finding b = a;
  b.ObservedAt = kStart;
  EXPECT_EQ(fingerprint(a), fingerprint(b));
  EXPECT_THAT(fingerprint(a), ::testing::MatchesRegex("[0-9a-f]{16}"));
  // Evidence counts towards the fingerprint, unlike the time.
  b.Evidence["jobs"] = 2;
  EXPECT_NE(fingerprint(a), fingerprint(b));
  // No evidence is an empty object, never null.
  api::Finding bare{.Key = "printer_missing:x1", .Type = "printer_missing", .Severity = "warning"};
  EXPECT_EQ(json::DumpCompact(api::ToJson(bare)),
            R"({"key":"printer_missing:x1","type":"printer_missing","severity":"warning","evidence":{},)"
            R"("observed_at":"0001-01-01T00:00:00Z"})");
}

TEST(FindingsOutbox, DefaultsReplacementAndTheCap) {
  Stub s;
  Outbox o(s.options());
  o.Report({.Key = "", .Type = "x"});
  o.Report({.Key = "x:1", .Type = ""});
  EXPECT_TRUE(o.Queued().empty());

  o.Report({.Key = "queue_offline:A", .Type = "queue_offline"});
  o.Report(finding("job_stuck:B"));
  o.Report(finding("queue_offline:A", 3));  // replaces the first in its place
  auto q = o.Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Key, "queue_offline:A");
  EXPECT_EQ(q[0].Evidence.at("jobs"), 3);
  EXPECT_EQ(q[1].Severity, "warning");
  EXPECT_EQ(q[1].ObservedAt, kStart);
  // A queued finding has left a wake-up for the sender.
  EXPECT_TRUE(o.kick().TryTake());

  for (int i = 0; i < 230; ++i) o.Report(finding("job_stuck:Q" + std::to_string(i)));
  q = o.Queued();
  ASSERT_EQ(q.size(), 200u);
  // Two entries were there already, so 232 pass through a list of 200 and the first 32 go: A, B
  // and Q0 to Q29.
  EXPECT_EQ(q.front().Key, "job_stuck:Q30");
  EXPECT_EQ(q.back().Key, "job_stuck:Q229");

  // The file holds the same 200 and a new process reads them.
  Outbox again(s.options());
  EXPECT_EQ(again.Queued().size(), 200u);
  EXPECT_EQ(again.Queued().front().Key, "job_stuck:Q30");
  // The findings file is readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(s.dir.path / kFindingsFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FindingsOutbox, BatchesOfFiftyOldestFirst) {
  Stub s;
  Outbox o(s.options());
  // Queued newest first: the sender puts them back in time order.
  for (int i = 0; i < 130; ++i) {
    api::Finding f = finding("job_stuck:Q" + std::to_string(i));
    // Q0 is the newest and Q129 the oldest, so sending in order of queueing would put Q0 first and
    // fail below.
    f.ObservedAt = kStart - std::chrono::seconds(i);
    o.Report(f);
  }
  s.flush(o);
  auto b = s.batches();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].size(), 50u);
  EXPECT_EQ(b[1].size(), 50u);
  EXPECT_EQ(b[2].size(), 30u);
  EXPECT_EQ(b[0].front(), "job_stuck:Q129");
  EXPECT_EQ(b[2].back(), "job_stuck:Q0");
  EXPECT_TRUE(o.Queued().empty());
  // The sent entries are not bound by the cap or the batch size: all 130 are remembered.
  EXPECT_EQ(o.Sent().size(), 130u);
}

TEST(FindingsOutbox, ARefusalDropsOnlyItsBatch) {
  Stub s;
  Outbox o(s.options());
  for (int i = 0; i < 120; ++i) {
    api::Finding f = finding("job_stuck:Q" + std::to_string(i));
    f.ObservedAt = kStart + std::chrono::seconds(i);
    o.Report(f);
  }
  // The three answers meet Q0 to Q49, Q50 to Q99 and Q100 to Q119. The middle 50 are dropped
  // without a sent entry, which leaves 50 + 20 = 70.
  stub::ScriptFindings(s.tarnel, {200, 422, 200});
  s.flush(o);
  EXPECT_EQ(s.batches().size(), 3u);
  EXPECT_TRUE(o.Queued().empty());
  auto sent = o.Sent();
  EXPECT_EQ(sent.size(), 70u);
  EXPECT_FALSE(sent.contains("job_stuck:Q50"));
  EXPECT_TRUE(sent.contains("job_stuck:Q119"));
  // A refusal is no failure to reach the Tarnel and starts no back-off.
  EXPECT_EQ(o.Pause(), 0s);
}

TEST(FindingsOutbox, BackOffAfterFailuresAndDisconnection) {
  Stub s;
  Outbox o(s.options());
  o.Report(finding("job_stuck:Q"));
  stub::ScriptFindings(s.tarnel, {500, 500, 500, 500, 500, 500, 500, 500});
  std::vector<Duration> pauses;
  for (int i = 0; i < 8; ++i) {
    s.flush(o);
    pauses.push_back(o.Pause());
    s.flush(o);  // a kick in the pause does not send
    // One second before the end of the pause nothing is sent; the second after the flush reaches
    // the end exactly, and the next round's first flush sends.
    s.clock.Advance(o.Pause() - 1s);
    s.flush(o);
    s.clock.Advance(1s);
  }
  // Of the 24 flushes in the loop only the first of each round posts.
  EXPECT_EQ(s.batches().size(), 8u);
  // The seventh value would be 1920 s and is held at the 30 minutes of MaxPause.
  EXPECT_THAT(pauses, ::testing::ElementsAre(30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s));
  EXPECT_EQ(o.Queued().size(), 1u);

  s.flush(o);  // the Tarnel takes it: the pause is over
  EXPECT_TRUE(o.Queued().empty());
  EXPECT_EQ(o.Pause(), 0s);

  o.Report(finding("job_stuck:R"));
  stub::ScriptFindings(s.tarnel, {401});
  s.flush(o);
  EXPECT_EQ(s.disconnects, 1);
  EXPECT_EQ(o.Queued().size(), 1u);
  // The success before set the pause to zero, so this failure starts again at the first step and
  // not at 1800 s.
  EXPECT_EQ(o.Pause(), 30s);
}

TEST(FindingsOutbox, RepeatsWithinSixHoursStayHome) {
  Stub s;
  Outbox o(s.options());
  o.Report(finding("job_stuck:Q"));
  s.flush(o);
  // 35 steps of 10 minutes make 350, ten short of the 360 at which a repeat passes.
  for (int i = 0; i < 35; ++i) {  // every 10 minutes for almost 6 hours
    s.clock.Advance(10min);
    o.Report(finding("job_stuck:Q"));
  }
  EXPECT_TRUE(o.Queued().empty());
  o.Report(finding("job_stuck:Q", 2));  // one more job: new evidence
  EXPECT_EQ(o.Queued().size(), 1u);
  s.flush(o);
  // Exactly 6 hours after the second sending: the limit itself no longer counts as a repeat.
  s.clock.Advance(6h);
  o.Report(finding("job_stuck:Q", 2));
  EXPECT_EQ(o.Queued().size(), 1u);
  s.flush(o);
  // The first finding, the one with new evidence and the repeat after 6 hours.
  EXPECT_EQ(s.batches().size(), 3u);

  // What was sent is kept 7 days, across a restart.
  Outbox again(s.options());
  // The new outbox knows the finding only from the file, and its last sending is recent enough to
  // hold the repeat back.
  again.Report(finding("job_stuck:Q", 2));
  EXPECT_TRUE(again.Queued().empty());
  EXPECT_EQ(again.Sent().size(), 1u);
}

TEST(FindingsOutbox, AFindingReplacedWhileItsOlderVersionIsSent) {
  Stub s;
  Outbox o(s.options());
  o.Report(finding("job_stuck:Q"));
  // Reports into the same outbox from within the post, which would block for good if Flush held
  // its lock there. The posted version is noted as sent, yet the one with 5 jobs must stay queued.
  Outbox::Poster post = [&](const Context& ctx, const std::vector<api::Finding>& batch) {
    o.Report(finding("job_stuck:Q", 5));
    return ClientPoster(s.client)(ctx, batch);
  };
  o.Flush(Background(), post, {});
  auto q = o.Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Evidence.at("jobs"), 5);
}

TEST(FindingsOutbox, ClearingWhatHasGone) {
  Stub s;
  Outbox o(s.options());
  o.Report(finding("queue_offline:A"));
  o.Report(finding("printer_missing:x1"));
  s.flush(o);
  o.Report(finding("job_stuck:B"));  // never sent
  // Nothing is current any more. A was sent, so it is cleared; B was not, so it just goes;
  // printer_missing is no queue condition and is left alone.
  o.ClearGone({});
  auto q = o.Queued();
  ASSERT_EQ(q.size(), 1u);  // job_stuck:B dropped, one cleared finding for A
  EXPECT_EQ(json::DumpCompact(api::ToJson(q[0])),
            R"({"key":"queue_offline:A","type":"queue_offline","queue":"A","severity":"info",)"
            R"("evidence":{"by":"agent","queue":"A"},"action":{"kind":"cleared","status":"done"},)"
            R"("observed_at":"2026-12-15T10:00:00Z"})");
  s.flush(o);
  EXPECT_TRUE(o.Sent().at("queue_offline:A").Cleared);
  // The sent entry now says cleared, so the same end is not reported a second time.
  o.ClearGone({});
  EXPECT_TRUE(o.Queued().empty());  // cleared once

  // A damaged file counts as empty and is kept aside, never overwritten.
  ASSERT_FALSE(fsutil::WriteFileAtomic(s.dir.path / kFindingsFile, "{not json"));
  // A new outbox is needed, as the first one has read the file already and would not look at it
  // again.
  Outbox fresh(s.options());
  EXPECT_TRUE(fresh.Queued().empty());
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.path))
    if (e.path().filename().string().starts_with("findings.json.damaged-")) {
      ++aside;
      EXPECT_EQ(fsutil::ReadFile(e.path()).value(), "{not json");
    }
  EXPECT_EQ(aside, 1);
  fresh.Report(finding("job_stuck:C"));
  // The report above wrote a sound file under the usual name, which a further outbox can read.
  Outbox reread(s.options());
  EXPECT_EQ(reread.Queued().size(), 1u);
}

}  // namespace
}  // namespace tarnel::maint
