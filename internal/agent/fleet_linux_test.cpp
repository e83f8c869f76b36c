// The fleet feature as a session runs it: a real sweep and real reads of
// snmpd printers in a network namespace, posted to the stand-in Tarnel, which
// runs inside the namespace too.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/fleet/sweep_netns_testing.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;

TEST(FleetFeature, SweepsAndReadsAtOnceAndServesReadNowOnce) {
  fleet::testing::PrinterNet net;
  std::string why = net.Start();
  // Only this exact text skips the test; any other reason from Start fails it on the next line.
  if (why == "network namespaces need root here") GTEST_SKIP() << why;
  ASSERT_TRUE(why.empty()) << why;
  net.InNet([&] {
    stub::Tarnel tarnel;
    api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
    api::Config cfg;
    cfg.Fleet = api::FleetConfig{};
    cfg.Fleet->Active = true;
    cfg.Fleet->Ranges = {"10.77.0.0/28"};
    for (const auto& p : fleet::testing::NetPrinters())
      cfg.Fleet->Printers.push_back({p.serial, p.host, {}, ""});
    // With Shared unset the feature builds its own fleet::Fleet and keeps the configuration in its
    // own cfg_. Client has to be set, because Run returns at once without one.
    std::unique_ptr<Feature> f = FleetFeature({.Client = &client});
    ASSERT_EQ(f->Name(), "fleet");
    // Applied before the loop starts, so the first round already has the range and the printers.
    f->Apply(cfg);
    auto [ctx, cancel] = WithCancel(Background());
    std::thread loop([&, ctx = ctx] { f->Run(ctx); });
    auto readings = [&] {
      std::lock_guard lock(tarnel.state().mu);
      return stub::FeaturesOf(tarnel).readings.size();
    };
    auto wait = [&](size_t n) {
      // On a timeout this returns the smaller count instead of hanging, and the caller's EXPECT_EQ
      // then shows how many readings came.
      auto end = std::chrono::steady_clock::now() + 20s;
      while (readings() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
      return readings();
    };
    EXPECT_EQ(wait(3), 3u) << "the first round reads every listed printer";
    EXPECT_EQ(tarnel.Http().Count("POST", "fleet/found"), 1u) << "and sweeps";
    {
      // The braces release the state's mutex before the next wait, whose readings() takes it
      // again.
      std::lock_guard lock(tarnel.state().mu);
      EXPECT_EQ(stub::FeaturesOf(tarnel).found.size(), 3u);
      EXPECT_EQ(stub::FeaturesOf(tarnel).readings[0]["serial"], "E78234K1N");
    }
    // Any non-empty ReadNow makes Apply kick the fleet. Three printers are listed, so one more
    // round takes the count from 3 to 6.
    cfg.Fleet->ReadNow = "2026-03-01T10:00:00Z";
    f->Apply(cfg);
    EXPECT_EQ(wait(6), 6u) << "read_now: one more read";
    f->Apply(cfg);  // the same instant again
    // The second Apply kicks the loop again, as ReadNow is still set, so the fleet itself has to
    // recognise the instant it has served. The pause gives a wrong extra round time to show up.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(readings(), 6u) << "served once";
    // Run lasts until its context ends, so the cancel must come before the join.
    cancel();
    loop.join();
  });
}

// The session's panel relay: a push kick polls the Tarnel at once, even with
// no panel session listed, and the answer goes back in Base64.
TEST(PanelsFeature, AKickPollsAndTheAnswerReachesTheTarnel) {
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  auto cfg = std::make_shared<api::Config>();
  int refreshes = 0;
  FeatureParams p{.Client = &client};
  p.Remote = [&] { return std::shared_ptr<const api::Config>(cfg); };
  p.RefreshConfig = [&](bool force) {
    EXPECT_FALSE(force);
    ++refreshes;
    // The refresh makes p1 a known session, but with a public address. The relay therefore answers
    // 403 itself, and that answer is what the test waits for.
    cfg->Panels = {{"p1", "8.8.8.8", "http", 80}};
    return Error{};
  };
  std::unique_ptr<Feature> f = PanelsFeature(p);
  // Queued while the held configuration lists no panel session, so the relay meets an id it
  // doesn't know and has to call RefreshConfig.
  int64_t id = stub::AddPanelExchange(tarnel, {{"session", "p1"},
                                               {"method", "GET"},
                                               {"path", "/"},
                                               {"headers", nlohmann::json::object()},
                                               {"body", nullptr}});
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] { f->Run(ctx); });
  EXPECT_TRUE(f->Take({"local.panel.request", "{}"}));
  std::optional<nlohmann::json> answer;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !answer && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    answer = stub::PanelAnswer(tarnel, id);
  }
  cancel();
  loop.join();
  // Asserted only after the join: a failed ASSERT leaves the test at once, and destroying a thread
  // that is still joinable ends the process.
  ASSERT_TRUE(answer);
  // A plain int is enough, since the loop that counts has been joined by now.
  EXPECT_EQ(refreshes, 1) << "the unknown session asked for the configuration once";
  EXPECT_EQ((*answer)["status"], 403);
  EXPECT_EQ((*answer)["body"], crypto::Base64Encode("panel: not a private address"));
  EXPECT_EQ((*answer)["headers"]["Content-Type"], "text/plain");
}

}  // namespace
}  // namespace tarnel::agent
