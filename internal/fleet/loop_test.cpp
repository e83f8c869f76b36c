// The fleet loop with its replaceable operations (sweep, read, probe,
// neighbour) standing in for the network, and a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/fleet/loop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/server.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

// The one error that the harness's IsDisconnected recognises. A post that fails with it takes the
// disconnected path; another error, such as "tarnel: 503", counts as a refusal and is logged.
inline const Error ErrOffline = NewError("this computer is disconnected from the Tarnel");

// The callbacks built here capture this, so a Harness must outlive the Fleet that holds them; the
// tests declare it first for that reason.
struct Harness {
  FakeClock clock{*timeutil::ParseRFC3339("2026-03-01T10:00:00Z")};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Guards the configuration, which the Config callback reads on the loop's thread. A test that
  // calls Tick itself stays on one thread and changes cfg without the lock; one that uses Run must
  // take it.
  std::mutex mu;
  Config cfg;
  bool has_cfg = true;
  // Counted on the loop's thread, read on the test's.
  std::atomic<int> sweeps = 0, reads = 0, disconnected = 0, accepted = 0;
  std::vector<Found> found;  // what each sweep finds
  std::vector<std::vector<Found>> posted_found;
  std::vector<std::vector<Reading>> posted_readings;
  // Its argument is the number of the post, counted from 1 over the harness's whole life and not
  // per round.
  std::function<Error(int batch)> readings_fail = [](int) { return Error{}; };
  std::function<Result<Reading>(const std::string&)> read_fn = [](const std::string& h) -> Result<Reading> {
    Reading r;
    r.Host = h;
    // The same serial that Targets lists for this address, so a default read never looks like
    // another printer answering there.
    r.Serial = "S-" + h;
    return r;
  };
  std::vector<Finding> findings;
  // Options() copies this into the Fleet's options, so it has to be set before that call. Left
  // unset, it stays an empty function and no probe is made.
  std::function<std::optional<bool>(const Context&, const std::string&)> probe;

  Fleet::Options Options() {
    Fleet::Options o;
    o.Config = [this]() -> std::optional<Config> {
      std::lock_guard l(mu);
      return has_cfg ? std::optional<Config>(cfg) : std::nullopt;
    };
    // Values unlike the usual SNMP defaults, so the checks in Discover and Read below show that
    // the agent's settings reach both operations.
    o.SNMP = [] { return Settings{"office", 1161, Duration(0), 0}; };
    o.ReportFinding = [this](const Finding& f) { findings.push_back(f); };
    o.IsDisconnected = [](const Error& e) { return Is(e, ErrOffline); };
    o.Disconnected = [this] { ++disconnected; };
    o.SweepAccepted = [this] { ++accepted; };
    o.Log = Logger({sink}, Level::Info);
    o.Time = &clock;
    o.Discover = [this](const Context&, const std::vector<Prefix>& ps, const DiscoverOptions& opt) {
      ++sweeps;
      EXPECT_EQ(opt.Settings.Community, "office");
      // LocalPrefixes below supplies one network, so a sweep has somewhere to look even when the
      // configuration lists no ranges.
      EXPECT_FALSE(ps.empty());
      return DiscoverResult{found, {}};
    };
    o.Read = [this](const Context&, const std::string& host, const ReadOptions& ro) {
      ++reads;
      EXPECT_EQ(ro.Settings.Port, 1161);
      return read_fn(host);
    };
    o.Probe = probe;
    o.Neighbour = [](const Context&, const std::string&) -> Result<netdiag::Seen> { return netdiag::Seen{}; };
    o.LocalPrefixes = [] { return std::vector<Prefix>{*ParsePrefix("192.168.1.0/24")}; };
    return o;
  }
  Posts MakePosts() {
    return {[this](const Context&, const std::vector<Found>& f) -> Result<FoundReply> {
              posted_found.push_back(f);
              return FoundReply{int64_t(f.size()), 0, 0};
            },
            [this](const Context&, const std::vector<Reading>& r) -> Error {
              // Recorded before the answer is chosen, so a refused batch appears in
              // posted_readings too.
              posted_readings.push_back(r);
              return readings_fail(int(posted_readings.size()));
            }};
  }
  static std::vector<Target> Targets(int n) {
    std::vector<Target> t;
    for (int i = 0; i < n; ++i)
      t.push_back({"S-10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                   "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                   {},
                   ""});
    return t;
  }
};

TEST(FleetLoop, SchedulesSweepsReadsAndReadNow) {
  Harness h;
  h.cfg.Active = true;
  h.cfg.Printers = Harness::Targets(2);
  h.cfg.SweepMinutes = 0;  // 360
  h.cfg.ReadMinutes = -5;  // 15
  Fleet f(h.Options());
  Posts p = h.MakePosts();
  f.Tick(Background(), p);
  EXPECT_EQ(h.sweeps, 1) << "the first round sweeps at once";
  EXPECT_EQ(h.reads, 2) << "and reads at once";
  EXPECT_EQ(h.posted_found.size(), 1u);
  EXPECT_TRUE(h.posted_found[0].empty()) << "an empty sweep is posted too";
  EXPECT_EQ(f.FoundCount(), 0);
  EXPECT_EQ(h.accepted, 1);

  // One minute short of the 15-minute default, so nothing is due; the next minute reaches it
  // exactly, and that is enough for a read.
  h.clock.Advance(14min);
  f.Tick(Background(), p);
  EXPECT_EQ(h.reads, 2);
  h.clock.Advance(1min);
  f.Tick(Background(), p);
  EXPECT_EQ(h.reads, 4) << "15 minutes for read_minutes -5";

  // The fake clock stands at 10:15, so this instant is still ahead of it. It is served all the
  // same, because read_now is compared with the last one served and not with the present time.
  h.cfg.ReadNow = "2026-03-01T10:20:00.25Z";
  f.Tick(Background(), p);
  EXPECT_EQ(h.reads, 6) << "a new read_now: one read";
  f.Tick(Background(), p);
  EXPECT_EQ(h.reads, 6) << "served once";
  h.cfg.ReadNow = "yesterday";
  f.Tick(Background(), p);
  EXPECT_EQ(h.reads, 6);
  // Later than the 10:20:00.25 already served, so it is due, but the round has no printer to read.
  // The list comes back with the clock unmoved, so a read then could only come from this read_now.
  h.cfg.ReadNow = "2026-03-01T10:21:00Z";
  h.cfg.Printers.clear();
  f.Tick(Background(), p);
  h.cfg.Printers = Harness::Targets(2);
  f.Tick(Background(), p);
  EXPECT_EQ(h.reads, 6) << "a read_now while nothing is listed is used up";

  // The clock goes from 10:15 to 16:15, which is 375 minutes after the first sweep and past the
  // default of 360.
  h.clock.Advance(360min);
  f.Tick(Background(), p);
  EXPECT_EQ(h.sweeps, 2) << "360 minutes for sweep_minutes 0";

  // A day later a sweep is long overdue by the schedule, so only the inactive record holds it
  // back.
  h.cfg.Active = false;
  h.clock.Advance(24h);
  f.Tick(Background(), p);
  EXPECT_EQ(h.sweeps, 2);
}

TEST(FleetLoop, ReadingsGoInBatchesAndAFailedBatchStaysPending) {
  Harness h;
  h.cfg.Active = true;
  h.cfg.Printers = Harness::Targets(250);
  // 250 readings make batches of 100, 100 and 50. The second is refused and the third is not
  // tried, which leaves 100 + 50 = 150 pending after two posts.
  h.readings_fail = [](int n) { return n == 2 ? NewError("tarnel: 503") : Error{}; };
  Fleet f(h.Options());
  Posts p = h.MakePosts();
  f.Tick(Background(), p);
  ASSERT_EQ(h.posted_readings.size(), 2u);
  EXPECT_EQ(h.posted_readings[0].size(), 100u);
  EXPECT_EQ(f.Pending(), 150u) << "the failed batch and every later one";
  EXPECT_NE(h.sink->Text().find("fleet: the Tarnel did not take the readings"), std::string::npos);

  h.readings_fail = [](int) { return Error{}; };
  h.cfg.Printers = Harness::Targets(1);
  h.clock.Advance(15min);
  f.Tick(Background(), p);
  ASSERT_EQ(h.posted_readings.size(), 4u);
  EXPECT_EQ(h.posted_readings[2].size(), 100u);
  EXPECT_EQ(h.posted_readings[2][0].Host, "10.0.0.101") << "the pending readings go first, oldest first";
  EXPECT_EQ(h.posted_readings[3].size(), 51u);
  EXPECT_EQ(h.posted_readings[3].back().Host, "10.0.0.1") << "this round's reading last";
  EXPECT_EQ(f.Pending(), 0u);

  // Nothing is pending at this point, so the 600 readings alone run into the kMaxPending limit of
  // 480.
  std::vector<Reading> many(600);
  for (int i = 0; i < 600; ++i) many[size_t(i)].Host = std::to_string(i);
  f.keepPending(many);
  EXPECT_EQ(f.Pending(), 480u);
}

TEST(FleetLoop, AMissingHostOrAnotherSerialAsksForASweep) {
  Harness h;
  h.cfg.Active = true;
  // The first host is a single space, which counts as missing just as an empty one would; the
  // second is readable but will answer with a serial that is not S2.
  h.cfg.Printers = {{"S1", " ", {}, ""}, {"S2", "10.0.0.2", {}, ""}};
  h.read_fn = [](const std::string& host) -> Result<Reading> {
    Reading r;
    r.Host = host;
    r.Serial = "T-7";  // another printer answers at the address
    return r;
  };
  Fleet f(h.Options());
  Posts p = h.MakePosts();
  f.Tick(Background(), p);
  EXPECT_EQ(h.reads, 1) << "the blank host is not read";
  ASSERT_EQ(h.posted_readings.size(), 1u);
  EXPECT_EQ(h.posted_readings[0].size(), 1u) << "the other serial's reading is still posted";
  // After one minute neither the 15-minute read nor the 360-minute sweep is due, so a second sweep
  // can only come from what the first round's reads asked for.
  h.clock.Advance(1min);
  f.Tick(Background(), p);
  EXPECT_EQ(h.sweeps, 2) << "the next round sweeps";
  ASSERT_GE(h.findings.size(), 1u);
  EXPECT_EQ(h.findings[0].Type, "ip_conflict") << "another serial is diagnosed at once";
}

TEST(FleetLoop, TwoFailedReadsRaiseOneFinding) {
  Harness h;
  h.cfg.Active = true;
  h.cfg.Printers = {{"SN-9", "10.0.0.9", {}, ""}};
  h.read_fn = [](const std::string&) -> Result<Reading> { return Fail(NewError("no SNMP answer")); };
  Fleet f(h.Options());
  Posts p = h.MakePosts();
  f.Tick(Background(), p);
  EXPECT_TRUE(h.findings.empty());
  // Unlike an empty sweep, which is posted, an empty set of readings causes no post.
  EXPECT_TRUE(h.posted_readings.empty()) << "nothing to post: no reading, and nothing pending";
  h.clock.Advance(15min);
  f.Tick(Background(), p);
  ASSERT_EQ(h.findings.size(), 1u);
  EXPECT_EQ(h.findings[0].Type, "printer_off");
  // The key carries the serial in lower case without its dash: SN-9 becomes sn9.
  EXPECT_EQ(h.findings[0].Key, "printer_off:sn9");
}

TEST(FleetLoop, DisconnectedPostsAndBadRanges) {
  Harness h;
  h.cfg.Active = true;
  // The bad range is logged and left out, and the round still goes on to sweep and post.
  h.cfg.Ranges = {"10.0.0.0/24", "not a network"};
  Fleet f(h.Options());
  Posts p = h.MakePosts();
  // Replaces only the sweep's post. No printers are listed, so no readings are posted and the
  // single disconnection counted below comes from here.
  p.Found = [](const Context&, const std::vector<Found>&) -> Result<FoundReply> { return Fail(ErrOffline); };
  f.Tick(Background(), p);
  EXPECT_EQ(h.disconnected, 1);
  EXPECT_EQ(h.accepted, 0);
  EXPECT_FALSE(f.FoundCount()) << "a refused sweep is not remembered";
  EXPECT_NE(h.sink->Text().find("fleet: a range the Tarnel sent is not a network"), std::string::npos);
  EXPECT_EQ(h.sink->Text().find("did not take"), std::string::npos) << "a disconnection logs nothing";
}

TEST(FleetLoop, DriverlessAnswersComeFromTheProbeBeforeAndLastADay) {
  Harness h;
  // Atomic because the probe runs on a task of its own, and declared before the Fleet so that it
  // outlives that task.
  std::atomic<int> probes = 0;
  h.probe = [&](const Context&, const std::string&) -> std::optional<bool> {
    ++probes;
    return true;
  };
  Fleet f(h.Options());
  Reading r;
  r.Host = "10.0.0.5";
  EXPECT_EQ(f.driverlessFor(r), std::nullopt) << "the first reading carries no answer";
  // The probe runs on a task of its own; while it does, it is not started again.
  EXPECT_TRUE(tarnel::testing::eventually([&] { return f.driverlessFor(r) == true; }));
  h.clock.Advance(23h);
  EXPECT_EQ(f.driverlessFor(r), true);
  EXPECT_EQ(probes.load(), 1) << "not asked again within 24 hours";
}

TEST(FleetLoop, CloseEndsAProbeStillRunning) {
  Harness h;
  std::atomic<bool> started = false;
  h.probe = [&](const Context& ctx, const std::string&) -> std::optional<bool> {
    // Set before blocking, so the test can wait until the probe is really running; closing the
    // Fleet earlier might cancel a probe that had not begun.
    started = true;
    ctx.Wait();
    return std::nullopt;
  };
  auto f = std::make_unique<Fleet>(h.Options());
  Reading r;
  r.Host = "10.0.0.5";
  EXPECT_EQ(f->driverlessFor(r), std::nullopt);
  ASSERT_TRUE(tarnel::testing::eventually([&] { return started.load(); }));
  // Real time, since the harness's fake clock does not move by itself and could not measure how
  // long the join takes.
  auto t0 = std::chrono::steady_clock::now();
  f.reset();  // cancels and joins: the probe never touches a Fleet that is gone
  // Not cancelled, the probe would have waited for its own 30 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST(FleetLoop, KicksWithinTheSettleTimeGiveOneRound) {
  Harness h;
  h.cfg.Active = true;
  h.cfg.Printers = Harness::Targets(1);
  auto o = h.Options();
  // Long enough that the test's own steps fit inside it on a loaded machine.
  o.Settle = 2s;
  // No tick falls within the test, so rounds after the first come from kicks alone.
  o.Tick = 1h;
  Fleet f(o);
  Posts p = h.MakePosts();
  auto [ctx, cancel] = WithCancel(Background());
  // The thread holds its own copy of the context, while the Fleet and the posts are shared by
  // reference and must last until the join.
  std::thread loop([&, c = ctx] { f.Run(c, p); });
  EXPECT_TRUE(tarnel::testing::eventually([&] { return h.reads > 0; }));
  EXPECT_EQ(h.reads, 1) << "a round at once";
  {
    std::lock_guard l(h.mu);
    // Makes the kicked round visible: the fake clock stands still, so without a new read_now that
    // round would have no read due and the counter would not move.
    h.cfg.ReadNow = "2026-03-01T10:00:05Z";
  }
  f.Kick();
  std::this_thread::sleep_for(100ms);  // most times, the loop is settling by now
  f.Kick();
  EXPECT_EQ(h.reads, 1) << "still settling";
  EXPECT_TRUE(tarnel::testing::eventually([&] { return h.reads > 1; }));
  // A round of its own for the second kick would have come by now.
  std::this_thread::sleep_for(o.Settle + 500ms);
  EXPECT_EQ(h.reads, 2) << "one round for both kicks";
  // Run returns only when its context ends, so the cancel has to come before the join or the test
  // would hang.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace tarnel::fleet

namespace tarnel::fleet {
namespace {

// The posts through the real client to the stand-in Tarnel, which refuses the
// second batch once.
TEST(FleetLoopStub, AFailedSecondBatchLeavesItsReadingsFirstInTheNextPost) {
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  // Answers are given in order across both rounds: the first batch is taken, the second refused,
  // and the third post, which repeats the refused readings, is taken.
  tarnel.Http().Script("POST", "fleet/readings",
                       {stub::Response::Json(200, {{"read", 100}, {"kept", 100}}),
                        stub::Response::Json(400, {{"error", "refused"}}),
                        stub::Response::Json(200, {{"read", 100}, {"kept", 100}})});
  Harness h;
  h.cfg.Active = true;
  h.cfg.Printers = Harness::Targets(250);
  Fleet f(h.Options());
  // Only the posts are real here; the sweep and the reads still come from the harness. The client
  // must outlive these posts.
  Posts p = ClientPosts(client);
  f.Tick(Background(), p);
  // Counts over all requests the server has received so far, so the check after the second round
  // lists the first round's two posts again.
  auto sizes = [&] {
    std::vector<size_t> out;
    for (const auto& r : tarnel.Http().RequestsTo("POST", "fleet/readings"))
      out.push_back(r.Json()["readings"].size());
    return out;
  };
  EXPECT_EQ(sizes(), (std::vector<size_t>{100, 100})) << "posting stops at the refused batch";
  EXPECT_EQ(f.Pending(), 150u);
  // A sweep that found nothing must go out as an empty JSON array, not as null or a missing field.
  EXPECT_EQ(tarnel.Http().RequestsTo("POST", "fleet/found").at(0).Json()["found"].dump(), "[]");

  h.cfg.Printers = Harness::Targets(1);
  h.clock.Advance(15min);
  f.Tick(Background(), p);
  auto reqs = tarnel.Http().RequestsTo("POST", "fleet/readings");
  ASSERT_EQ(sizes(), (std::vector<size_t>{100, 100, 100, 51}));
  EXPECT_EQ(reqs[2].Json()["readings"][0]["host"], "10.0.0.101") << "the refused batch goes first";
  EXPECT_EQ(f.Pending(), 0u);
}

}  // namespace
}  // namespace tarnel::fleet
