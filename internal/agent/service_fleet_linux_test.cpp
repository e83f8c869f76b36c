// A whole service-mode agent watching a printer network: snmpd printers in a
// network namespace, the stand-in Tarnel inside it too, the agent paired to
// it and every thread of the agent started in the namespace. The first round
// sweeps and reads, a refused readings post is kept for the next round,
// read_now is served once, a printer that never answers raises one finding
// that reaches the Tarnel, and the status file carries the printers found
// under the 5-minute rule (on an injected clock).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/secrets.hpp"
#include "internal/fleet/sweep_netns_testing.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::tarnel::testing::TempDir;

using ::tarnel::testing::eventually;

// A listed printer on the namespace's own address, where no agent answers.
constexpr const char* kSilentSerial = "SN-SILENT-1";
constexpr const char* kSilentHost = "10.77.0.1";

nlohmann::json fleetRecord(const std::string& read_now = "") {
  nlohmann::json printers = nlohmann::json::array();
  for (const auto& p : fleet::testing::NetPrinters())
    printers.push_back({{"serial", p.serial}, {"host", p.host}, {"extra", nlohmann::json::object()}});
  printers.push_back({{"serial", kSilentSerial}, {"host", kSilentHost}, {"extra", nlohmann::json::object()}});
  nlohmann::json f = {{"active", true},
                      {"ranges", {"10.77.0.0/28"}},
                      {"sweep_minutes", 360},
                      {"read_minutes", 15},
                      {"printers", printers}};
  if (!read_now.empty()) f["read_now"] = read_now;
  return f;
}

TEST(ServiceFleet, AServiceAgentSweepsReadsReportsAndPublishesWhatItFound) {
  fleet::testing::PrinterNet net;
  std::string why = net.Start();
  if (why == "network namespaces need root here") GTEST_SKIP() << why;
  ASSERT_TRUE(why.empty()) << why;

  FakeClock clock{SysTime(std::chrono::seconds(1'800'000'000))};
  SetClock(&clock);
  TempDir dir, status;
  auto log = std::make_shared<MemorySink>();
  std::shared_ptr<config::Secrets> secrets =
      std::make_shared<config::FileSecrets>(dir.path / "secrets.json", true);

  net.InNet([&] {
    stub::Seed seed;
    seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}, {"fleet", fleetRecord()}};
    stub::Tarnel tarnel(seed);
    // The first readings post is refused; later ones are taken.
    tarnel.Http().Script("POST", "fleet/readings",
                         {stub::Response::Json(400, {{"error", "refused"}}),
                          stub::Response::Json(200, {{"read", 6}, {"kept", 6}})});

    {
      auto file = config::Load(dir.path);
      ASSERT_TRUE(file);
      config::Account a;
      a.Tarnel = tarnel.URL();
      a.Tenant = tarnel.TenantUUID();
      a.TenantName = "Oficina Central";
      a.DeviceName = "PC-RECEPCION (servicio)";
      a.Active = true;
      a = (*file)->Upsert(a);
      ASSERT_FALSE((*file)->Save());
      ASSERT_FALSE(secrets->Set(Background(), a.ID, tarnel.Token()));
    }

    Agent::Options o;
    o.Service = true;
    o.Log = Logger({log}, Level::Debug);
    o.Secrets = secrets;
    o.StatusDir = status.path.string();
    o.Timing.FirstPullPause = 50ms;
    o.Enumerate = [] { return std::vector<print::Info>{}; };
    // No virtual printer on this machine's print system.
    o.Features["printer"] = [](const FeatureParams&) { return std::unique_ptr<Feature>(); };
    auto made = Agent::New(dir.path, o);
    ASSERT_TRUE(made) << made.error().Text();
    std::unique_ptr<Agent> agent = std::move(*made);
    auto [ctx, cancel] = WithCancel(Background());
    std::thread runner([&, ctx = ctx] { agent->Run(ctx); });
    auto finish = [&] {
      if (!runner.joinable()) return;
      cancel();
      runner.join();
      EXPECT_FALSE(agent->Close());
      agent.reset();
    };
    // A failed assertion returns early: the agent still stops first.
    struct OnExit {
      std::function<void()> fn;
      ~OnExit() { fn(); }
    } on_exit{finish};

    auto posts = [&] { return tarnel.Http().RequestsTo("POST", "fleet/readings"); };
    auto published = [&]() -> std::optional<svcstatus::Status> {
      auto [s, ok] = svcstatus::Read(status.path);
      if (!ok) return std::nullopt;
      return s;
    };

    // The first round: one sweep of the range, then a read of every listed printer.
    bool first_round = eventually([&] { return posts().size() >= 1; });
    if (!first_round) {
      finish();
      FAIL() << log->Text();
    }
    EXPECT_EQ(tarnel.Http().Count("POST", "fleet/found"), 1u);
    {
      std::lock_guard lock(tarnel.state().mu);
      const auto& found = stub::FeaturesOf(tarnel).found;
      EXPECT_EQ(found.size(), 3u) << "the three printers and not the switch";
      EXPECT_FALSE(found.contains(fleet::testing::PrinterNet::kSwitch));
    }
    auto findings_of = [&] {
      std::vector<nlohmann::json> out;
      for (const nlohmann::json& batch : stub::FindingBatches(tarnel))
        for (const nlohmann::json& f : batch)
          if (f.value("serial", "") == kSilentSerial) out.push_back(f);
      return out;
    };
    nlohmann::json first = posts()[0].Json()["readings"];
    ASSERT_EQ(first.size(), 3u) << "the silent printer gives no reading";
    EXPECT_EQ(first[0]["serial"], "E78234K1N");

    // The status file carries the sweep's count as soon as it was accepted.
    EXPECT_TRUE(eventually([&] { return published() && published()->PrintersFound == 3; })) << log->Text();

    EXPECT_TRUE(findings_of().empty()) << "a single failed read raises nothing";

    // read_now: one more round of reads, the refused readings going first,
    // and the second failed read of the silent printer raises its finding.
    tarnel.SetConfigKey("fleet", fleetRecord("2026-03-01T10:00:00Z"));
    EXPECT_TRUE(eventually([&] { return posts().size() >= 2; })) << log->Text();
    if (posts().size() >= 2) {
      nlohmann::json second = posts()[1].Json()["readings"];
      ASSERT_EQ(second.size(), 6u) << second.dump() << "\n" << log->Text();
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(second[i]["serial"], first[i]["serial"]) << i;
        EXPECT_EQ(second[i]["host"], first[i]["host"]) << i;
        EXPECT_EQ(second[i]["at"], first[i]["at"]) << "the kept reading itself, " << i;
      }
    }
    EXPECT_TRUE(eventually([&] { return !findings_of().empty(); })) << log->Text();
    std::this_thread::sleep_for(1s);
    std::vector<nlohmann::json> raised = findings_of();
    ASSERT_EQ(raised.size(), 1u) << "one finding for two failed reads";
    EXPECT_EQ(raised[0]["ip"], kSilentHost);
    // The address answers a ping (it is the namespace's own) but no SNMP.
    EXPECT_EQ(raised[0]["type"], "snmp_silent") << raised[0].dump();
    EXPECT_EQ(raised[0]["key"], "snmp_silent:snsilent1");
    EXPECT_EQ(raised[0]["evidence"]["reachable"], true);
    {
      std::lock_guard lock(tarnel.state().mu);
      EXPECT_TRUE(stub::FeaturesOf(tarnel).findings.contains("snmp_silent:snsilent1")) << "and was taken";
    }

    // The same instant again asks for nothing more.
    tarnel.SetConfigKey("fleet", fleetRecord("2026-03-01T10:00:00Z"));
    size_t beats = tarnel.Http().Count("POST", "devices/heartbeat");
    EXPECT_TRUE(eventually([&] { return tarnel.Http().Count("POST", "devices/heartbeat") >= beats + 3; }));
    std::this_thread::sleep_for(3500ms);  // past the kick's settle time
    EXPECT_EQ(posts().size(), 2u) << "read_now is served once";
    EXPECT_EQ(tarnel.Http().Count("POST", "fleet/found"), 1u) << "no sweep before its period";

    // Heartbeats alone leave the file alone for 5 minutes, then rewrite it,
    // still with the printers found.
    std::optional<svcstatus::Status> before = published();
    ASSERT_TRUE(before);
    clock.Advance(299s);
    beats = tarnel.Http().Count("POST", "devices/heartbeat");
    EXPECT_TRUE(eventually([&] { return tarnel.Http().Count("POST", "devices/heartbeat") >= beats + 2; }));
    EXPECT_EQ(published()->WrittenAt, before->WrittenAt);
    clock.Advance(1s);
    EXPECT_TRUE(eventually([&] { return published()->WrittenAt == clock.Now(); })) << log->Text();
    EXPECT_EQ(published()->PrintersFound, 3);

    finish();
  });
  SetClock(nullptr);
}

}  // namespace
}  // namespace tarnel::agent
