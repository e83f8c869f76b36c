// The installs feature as the session runs it: each applied configuration's
// orders carried out by the service's loop and reported to the stand-in
// Tarnel, and left alone in a person's session.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/base/task.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;

TEST(InstallsFeature, TheServiceCarriesOutTheAppliedOrders) {
  stub::Tarnel tarnel;
  {
    std::lock_guard lock(tarnel.state().mu);
    stub::FeaturesOf(tarnel).installs["o-1"] = {{"uuid", "o-1"}, {"status", "pending"}};
  }
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  api::Config cfg;
  api::Install order;
  order.UUID = "o-1";
  order.Queue = "Oficina";
  order.Host = "10.0.0.5";
  cfg.Installs = {order};

  for (bool service : {false, true}) {
    std::unique_ptr<Feature> f = InstallsFeature({.Service = service, .Client = &client});
    EXPECT_EQ(f->Name(), "installs");
    f->Apply(cfg);
    auto [ctx, cancel] = WithCancel(Background());
    std::thread loop([&, ctx = ctx] { f->Run(ctx); });
    auto end = std::chrono::steady_clock::now() + 10s;
    // The stand-in counts a request when it arrives and records the order's
    // state after, so wait for the state itself before stopping the loop.
    while (service && stub::InstallOrder(tarnel, "o-1").value()["status"] == "pending" &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    if (!service) std::this_thread::sleep_for(200ms);
    cancel();
    loop.join();
    EXPECT_EQ(tarnel.Http().Count("POST", "installs/o-1"), service ? 1u : 0u);
  }
  // No PowerShell on this platform: the order fails, and says why.
  auto o = stub::InstallOrder(tarnel, "o-1").value();
  EXPECT_EQ(o["status"], "failed");
  EXPECT_EQ(o["error"], "print: installing Oficina: powershell: this platform has no PowerShell: ");
}

}  // namespace
}  // namespace tarnel::agent
