// The network-and-queues report: placing queues, matching them to the
// Tarnel's targets, and sending against the stand-in Tarnel only when
// something changed or six hours have passed.
#include "internal/print/netqueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/api/api.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::print {
namespace {

using namespace std::chrono_literals;

// The flags stay at their defaults, so each test switches on just the ones it is about.
QueueHealth netQueue(std::string name, std::string host, std::string port = "", std::string driver = "D") {
  QueueHealth q;
  q.Name = std::move(name);
  q.Host = std::move(host);
  q.Port = std::move(port);
  q.Driver = std::move(driver);
  return q;
}

api::QueueTarget target(std::string serial, std::string ip, std::string previous = "",
                        std::string name = "") {
  return {.Serial = std::move(serial),
          .IP = std::move(ip),
          .PreviousIP = std::move(previous),
          .Name = std::move(name)};
}

TEST(NetQueues, PlacingAndMatchingAQueue) {
  // Knows the name in lower case only, with or without its final dot, and so gives nothing for
  // PRINTER.LAN.
  CachedLookup lookup = [](const std::string& host) -> std::vector<std::string> {
    if (host == "printer.lan" || host == "printer.lan.") return {"10.0.0.8"};
    return {};
  };
  WSDReader wsd = [](const Context&, const std::string& queue, const std::string&) {
    return queue == "Almacén" ? std::string("10.0.0.8") : std::string();
  };
  // S1 can be reached by its present or its previous address, S2 by its address or by a name in
  // mixed case.
  const std::vector<api::QueueTarget> targets = {target("S1", "10.0.0.5", "10.0.0.4"),
                                                 target("S2", "10.0.0.8", "", "Printer.LAN")};
  struct Case {
    QueueHealth q;
    QueuePlace want;
    std::string serial;  // "" when no target matches
  };
  QueueHealth ipp = netQueue("Ipp", "", "http://10.0.0.5:631/ipp/print");
  ipp.IPPClass = true;
  // One port with everything the URL reading has to get past: a scheme in capitals, a user name, a
  // port number and a path.
  QueueHealth ipp_name = netQueue("IppName", "", "HTTP://user@printer.lan:631/ipp");
  ipp_name.IPPClass = true;
  QueueHealth wsd_found = netQueue("Almacén", "", "WSD-1234");
  wsd_found.WSD = true;
  QueueHealth wsd_lost = netQueue("Perdida", "", "WSD-5678");
  wsd_lost.WSD = true;
  // An IPP queue whose port is no URL: the host must come from the WSD reader while the way
  // remains ipp.
  QueueHealth ipp_wsd = netQueue("Almacén", "", "WSD-9");
  ipp_wsd.IPPClass = true;
  // Each row holds the queue, the place it should get and the serial it should match. Vieja has
  // spaces around the previous address of S1, Otra is placed but belongs to no target, and the USB
  // queue has no host and so no place.
  const Case cases[] = {
      {netQueue("Vieja", " 10.0.0.4 "), {"ip", "10.0.0.4", {"10.0.0.4"}}, "S1"},
      {netQueue("Nueva", "10.0.0.5"), {"ip", "10.0.0.5", {"10.0.0.5"}}, "S1"},
      {netQueue("Nombre", "PRINTER.LAN."), {"name", "PRINTER.LAN", {}}, "S2"},
      {netQueue("Otra", "10.0.0.99"), {"ip", "10.0.0.99", {"10.0.0.99"}}, ""},
      {ipp, {"ipp", "10.0.0.5", {"10.0.0.5"}}, "S1"},
      {ipp_name, {"ipp", "printer.lan", {"10.0.0.8"}}, "S2"},
      {wsd_found, {"wsd", "WSD-1234", {"10.0.0.8"}}, "S2"},
      {wsd_lost, {}, ""},
      {ipp_wsd, {"ipp", "WSD-9", {"10.0.0.8"}}, "S2"},
      {netQueue("USB", ""), {}, ""},
  };
  for (const Case& c : cases) {
    QueuePlace got = queueAddress(Background(), lookup, wsd, c.q);
    EXPECT_EQ(got.Way, c.want.Way) << c.q.Name;
    EXPECT_EQ(got.Address, c.want.Address) << c.q.Name;
    // This queue is matched by its name alone, so its candidates are not compared.
    if (c.q.Name != "Nombre") {
      EXPECT_EQ(got.Candidates, c.want.Candidates) << c.q.Name;
    }
    // An unplaced queue has nothing to match, just as queuesReport skips it.
    if (got.Way.empty()) continue;
    std::optional<api::QueueTarget> t = matchTarget(targets, got.Address, got.Candidates);
    EXPECT_EQ(t ? t->Serial : "", c.serial) << c.q.Name;
  }
  // A name match comes before an earlier target's address.
  std::vector<api::QueueTarget> both = {target("A", "10.0.0.8"), target("B", "", "", "printer.lan")};
  EXPECT_EQ(matchTarget(both, "printer.lan", {"10.0.0.8"})->Serial, "B");
}

TEST(NetQueues, OnlyIPv4AddressesOfAName) {
  NameResolver r = [](const Context&, const std::string&) {
    // One of each kind: a true IPv6 address, a plain IPv4 one, an IPv4 one in mapped form and a
    // string that is no address.
    return std::vector<std::string>{"fe80::1", "10.0.0.8", "::ffff:10.0.0.9", "garbage"};
  };
  EXPECT_EQ(resolveWith(Background(), r, "x"), (std::vector<std::string>{"10.0.0.8", "10.0.0.9"}));
  // With no resolver given, the system's lookup is used. The invalid domain is reserved and never
  // resolves, so the result does not depend on the network.
  EXPECT_TRUE(resolveWith(Background(), {}, "name.invalid").empty());
  EXPECT_EQ(resolveWith(Background(), {}, "127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
}

struct Stub {
  stub::Tarnel tarnel;
  api::Client client;
  Stub() : client(api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())})) {
    // A single attempt makes each report sent count as one post, also when it is refused.
    client.MaxAttempts = 1;
  }
  size_t posts() { return tarnel.Http().Count("POST", "fleet/queues"); }
  nlohmann::json last() {
    std::lock_guard lock(tarnel.state().mu);
    return stub::FeaturesOf(tarnel).queues;
  }
};

TEST(NetQueues, TheReport) {
  Stub s;
  // Listed out of alphabetical order, so the expected JSON also proves the sorting. Three must not
  // appear: Otra matches no target, Compartida is remote, and MORVIK Tarnel is one of our own.
  std::vector<QueueHealth> queues = {
      netQueue("Vieja", "10.0.0.4"),         netQueue("Nombre", "printer.lan.", "", "HP"),
      netQueue("Otra", "10.0.0.99"),         netQueue("Pausada", "10.0.0.5"),
      netQueue("Atascada", "10.0.0.5"),      netQueue("Compartida", "10.0.0.5"),
      netQueue("MORVIK Tarnel", "10.0.0.5"), netQueue("Apagada", "10.0.0.5")};
  // Offline and paused together, to show that offline comes first.
  queues[0].Offline = true;
  queues[0].Paused = true;
  queues[3].Paused = true;
  // An undelivered job alone is enough for the state error.
  queues[4].Undelivered = {StuckJob{.ID = 1, .Status = "Retrying", .Submitted = {}}};
  queues[5].Remote = true;
  queues[7].Offline = true;
  std::map<std::string, int> lookups;
  NetQueues nq({.Client = &s.client,
                .Targets =
                    [] {
                      // S1 and S4 have no name, so their resolves stays null; S3 has a name that
                      // leads nowhere, and S4 is reached by no queue.
                      return std::vector<api::QueueTarget>{
                          target("S1", "10.0.0.5", "10.0.0.4"), target("S2", "10.0.0.8", "", "PRINTER.lan"),
                          target("S3", "", "", "nowhere.lan"), target("S4", "10.0.0.77")};
                    },
                .Queues = [&](const Context&) -> Result<std::vector<QueueHealth>> { return queues; },
                .Drivers =
                    [](const Context&, const std::vector<QueueHealth>&) {
                      // Details for one queue only: the others fall back to the driver in their
                      // own record and carry no version.
                      return std::map<std::string, DriverInfo>{{"Nombre", {"HP Universal", "61.0.0.24"}}};
                    },
                .Resolve =
                    [&](const Context&, const std::string& name) {
                      ++lookups[name];
                      return name == "printer.lan" ? std::vector<std::string>{"fe80::1", "10.0.0.9"}
                                                   : std::vector<std::string>{};
                    },
                .Defaults =
                    [] {
                      return std::map<std::string, bool>{{"Pausada", true}};
                    }});
  nq.netQueueTick(Background());
  ASSERT_EQ(s.posts(), 1u);
  EXPECT_EQ(s.last(), nlohmann::json::parse(R"json({"targets":[
    {"serial":"S1","resolves":null,"queues":[
      {"name":"Apagada","via":"ip","address":"10.0.0.5","driver":"D","state":"offline","default":false},
      {"name":"Atascada","via":"ip","address":"10.0.0.5","driver":"D","state":"error","default":false},
      {"name":"Pausada","via":"ip","address":"10.0.0.5","driver":"D","state":"paused","default":true},
      {"name":"Vieja","via":"ip","address":"10.0.0.4","driver":"D","state":"offline","default":false}]},
    {"serial":"S2","resolves":false,"queues":[
      {"name":"Nombre","via":"name","address":"printer.lan","driver":"HP Universal","driver_version":"61.0.0.24",
       "state":"ok","default":false}]},
    {"serial":"S3","resolves":false,"queues":[]},
    {"serial":"S4","resolves":null,"queues":[]}]})json"))
      << s.last().dump(1);
  // Each name once per report, the target's own name included.
  EXPECT_EQ(lookups, (std::map<std::string, int>{{"nowhere.lan", 1}, {"printer.lan", 1}}));
}

TEST(NetQueues, SentOnceUntilItChangesOrSixHoursPass) {
  Stub s;
  // A clock moved by hand lets the six hours pass without waiting.
  FakeClock clock(SysTime(std::chrono::hours(24 * 20000)));
  std::vector<api::QueueTarget> targets;
  std::vector<QueueHealth> queues = {netQueue("Oficina", "10.0.0.5")};
  std::atomic<int> reads = 0;
  // Kept in a variable because a second NetQueues is built from it further down, sharing the same
  // Sent record.
  NetQueues::Options o{
      .Client = &s.client,
      .Targets = [&] { return targets; },
      .Queues = [&](const Context&) -> Result<std::vector<QueueHealth>> {
        ++reads;
        return queues;
      },
      .Drivers = [](const Context&,
                    const std::vector<QueueHealth>&) { return std::map<std::string, DriverInfo>{}; },
      .Time = &clock,
      .Sent = std::make_shared<SentReport>()};
  NetQueues nq(o);
  // No targets: nothing is read, nothing sent.
  nq.netQueueTick(Background());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(s.posts(), 0u);

  targets = {target("S1", "10.0.0.5")};
  nq.netQueueTick(Background());
  EXPECT_EQ(s.posts(), 1u);
  // Same content and only 15 minutes since the last report, so the round reads the queues but
  // sends nothing.
  clock.Advance(15min);
  nq.netQueueTick(Background());
  EXPECT_EQ(s.posts(), 1u);
  // Nor does a later session's report over the same record.
  NetQueues(o).netQueueTick(Background());
  EXPECT_EQ(s.posts(), 1u);
  // Now 6 hours and 15 minutes after the report was accepted, so the same content goes out again.
  clock.Advance(6h);
  nq.netQueueTick(Background());
  EXPECT_EQ(s.posts(), 2u);
  // A changed state is sent at once; the clock has not moved since the last report.
  queues[0].Offline = true;
  nq.netQueueTick(Background());
  EXPECT_EQ(s.posts(), 3u);
  EXPECT_EQ(s.last()["targets"][0]["queues"][0]["state"], "offline");

  // Refused: nothing is remembered, so the next round sends again.
  queues[0].Offline = false;
  // The content is back to an earlier state, but the record holds the hash of the offline report,
  // so this counts as a change and is sent, then refused.
  s.tarnel.Http().Script("POST", "fleet/queues", {stub::Response::Json(500, {{"message", "down"}})});
  nq.netQueueTick(Background());
  EXPECT_EQ(s.posts(), 4u);
  // The same report follows with the clock unmoved. It goes out as the fifth post only because the
  // refusal left the record alone.
  s.tarnel.Http().Unhandle("POST", "fleet/queues");
  nq.netQueueTick(Background());
  EXPECT_EQ(s.posts(), 5u);
  EXPECT_EQ(s.last()["targets"][0]["queues"][0]["state"], "ok");

  // Unreadable queues: nothing is sent.
  NetQueues failing({.Client = &s.client,
                     .Targets = [&] { return targets; },
                     .Queues = [](const Context&) -> Result<std::vector<QueueHealth>> {
                       return Fail(NewError("print: reading the queues: boom"));
                     }});
  // This object has a record of its own, still empty, so the absent post comes from the failed
  // reading and not from an earlier hash.
  failing.netQueueTick(Background());
  EXPECT_EQ(s.posts(), 5u);
}

TEST(NetQueues, AKickDuringTheFirstWaitWaitsForIt) {
  Stub s;
  std::atomic<int> reads = 0;
  NetQueues nq(
      {.Client = &s.client,
       .Targets = [] { return std::vector<api::QueueTarget>{target("S1", "10.0.0.5")}; },
       .Queues = [&](const Context&) -> Result<std::vector<QueueHealth>> {
         ++reads;
         return std::vector<QueueHealth>{netQueue("Oficina", "10.0.0.5")};
       },
       .Drivers = [](const Context&,
                     const std::vector<QueueHealth>&) { return std::map<std::string, DriverInfo>{}; },
       .First = 400ms});
  auto [ctx, cancel] = WithCancel(Background());
  // The thread holds its own copy of the context, and uses nq by reference, so it has to be joined
  // before the test returns.
  std::thread loop([&, ctx = ctx] { nq.Run(ctx); });
  // It makes no difference whether the loop is already running: the kick is kept until the first
  // wait is over.
  nq.Kick();
  std::this_thread::sleep_for(150ms);
  // At 150 of the 400 milliseconds, a kick that cut the wait short would show up as a read.
  EXPECT_EQ(reads, 0);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (reads < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // Leaves time for a third round, which would be wrong, to show itself before the count is
  // checked.
  std::this_thread::sleep_for(100ms);
  // Run ends only with its context, so the cancel has to come before the join.
  cancel();
  loop.join();
  EXPECT_EQ(reads, 2);
  // The second round read the same queues, and its hash matched the record left by the first, so
  // only one report was sent.
  EXPECT_EQ(s.posts(), 1u);
}

}  // namespace
}  // namespace tarnel::print
