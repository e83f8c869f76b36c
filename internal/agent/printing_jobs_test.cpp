// The printing feature in a running agent against the stand-in Tarnel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agent/features.hpp"
#include "internal/config/secrets.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::tarnel::testing::eventually;

TEST(AgentPrinting, TheServicePrintsAPendingJobAndItsHeartbeatsCarryCapabilitiesUntilOneIsAccepted) {
  const ::tarnel::testing::TempDir tmp("tarnel-agent-printing");
  const fs::path dir = tmp.path;
  stub::Seed seed;
  seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
  stub::Tarnel tarnel(seed);
  auto secrets = std::make_shared<config::FileSecrets>(dir / "secrets.json", false);
  {
    auto file = config::Load(dir);
    ASSERT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel.URL();
    a.Tenant = tarnel.TenantUUID();
    a.Active = true;
    // Upsert's result is kept because its ID is the key the token is stored under; the agent looks
    // the token up by the saved account.
    a = (*file)->Upsert(a);
    ASSERT_FALSE((*file)->Save());
    ASSERT_FALSE(secrets->Set(Background(), a.ID, tarnel.Token()));
  }
  std::string job = stub::AddPrintJob(tarnel, {{"printer", "Oficina"}, {"file_name", "carta.pdf"}}, "%PDF");
  // The first heartbeat fails: its capabilities must come again.
  tarnel.Http().Script("POST", "devices/heartbeat", {stub::Response::Json(500, {{"message", "busy"}})});

  // Atomic because the feature's print callback raises it off the test's thread.
  std::atomic<int> printed{0};
  Agent::Options opts;
  opts.Service = true;
  opts.StatusDir = (dir / "status").string();
  opts.Log = Logger::Stderr(Level::Error);
  opts.Secrets = secrets;
  // Stands in for the system's printer list; the name matches the job's "printer", so the job has
  // a local queue to go to.
  opts.Enumerate = [] {
    print::Info q;
    q.Name = "Oficina";
    q.Kind = "laser";
    q.Capabilities.Color = true;
    q.Capabilities.Model = "M404";
    q.Capabilities.Source = "driver";
    return std::vector<print::Info>{q};
  };
  // Replaces the feature registered as "printing"; the empty Error tells it the print succeeded,
  // which leads to the job's "done".
  opts.Features["printing"] = [&](const FeatureParams& p) {
    return PrintingFeatureWith(p, [&](std::string_view, const fs::path&, const print::Options&) {
      ++printed;
      return Error();
    });
  };
  auto a = Agent::New(dir, opts);
  ASSERT_TRUE(a) << a.error().Text();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, c = ctx] { (*a)->Run(c); });

  ASSERT_TRUE(eventually([&] { return tarnel.Http().Count("POST", "devices/heartbeat") >= 1; }));
  tarnel.Http().Unhandle("POST", "devices/heartbeat");
  // Three, because requests 0, 1 and 2 are each examined below.
  ASSERT_TRUE(eventually([&] { return tarnel.Http().Count("POST", "devices/heartbeat") >= 3; }));
  EXPECT_TRUE(eventually([&] {
    auto j = stub::PrintJob(tarnel, job);
    return j && (*j)["status"] == "done";
  }));
  EXPECT_EQ(printed, 1);
  print::KickPrinting((*a)->Features().Printers().State());
  // Taken while the agent still runs; its contents are checked after the shutdown.
  auto views = (*a)->Snapshot().Printing;
  cancel();
  run.join();
  ASSERT_FALSE((*a)->Close());

  // Read after the join, when the agent sends nothing more and the indexes are settled.
  auto beats = tarnel.Http().RequestsTo("POST", "devices/heartbeat");
  auto printers = [&](size_t i) { return nlohmann::json::parse(beats[i].Body)["printers"]; };
  ASSERT_EQ(printers(0).size(), 1u);
  EXPECT_EQ(printers(0)[0]["capabilities"]["model"], "M404");
  EXPECT_TRUE(printers(1)[0].contains("capabilities")) << "the first heartbeat failed";
  EXPECT_FALSE(printers(2)[0].contains("capabilities")) << beats[2].Body;

  ASSERT_EQ(views.Recent.size(), 1u);
  EXPECT_EQ(views.Recent[0].Status, "done");
  ASSERT_EQ(views.Local.size(), 1u);
  EXPECT_TRUE(views.Local[0].Shared);
}

}  // namespace
}  // namespace tarnel::agent
