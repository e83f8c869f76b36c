// The queue operations as the session runs them: the held configuration's
// operations read against the computer's queues (the stand-in PowerShell),
// applied and answered by the service, announced as waiting in a person's
// session.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/print/fakeps_test.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;
using print::testing::FakePowerShell;

TEST(OperationsFeature, AppliedByTheServiceAndWaitingForThePerson) {
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  auto cfg = std::make_shared<api::Config>();
  api::Operation op;
  op.UUID = "op-1";
  op.Kind = "remove_duplicates";
  op.Queue = "Oficina (Copia 2)";
  op.Keep = "Oficina";
  cfg->Operations = {op};

  for (bool service : {true, false}) {
    FakePowerShell ps;
    ps.Rules(
        {{{"contains", "Remove-Printer"}, {"stdout", "OK"}},
         {{"contains", "Win32_Printer"}, {"stdout_file", FakePowerShell::Fixture("health-queues.json")}},
         {{"contains", "Get-PrinterPort"}, {"stdout_file", FakePowerShell::Fixture("health-ports.json")}},
         {{"contains", "Get-PrintJob"}, {"stdout", ""}}});
    std::unique_ptr<Feature> f =
        OperationsFeature({.Service = service, .Client = &client, .Remote = [cfg] { return cfg; }});
    EXPECT_EQ(f->Name(), "operations");
    auto [ctx, cancel] = WithCancel(Background());
    std::thread loop([&, ctx = ctx] { f->Run(ctx); });
    auto answered = [&] {
      std::lock_guard lock(tarnel.state().mu);
      auto& ops = stub::FeaturesOf(tarnel).operations;
      return ops.contains("op-1") ? ops["op-1"] : nlohmann::json();
    };
    auto end = std::chrono::steady_clock::now() + 10s;
    while (answered().is_null() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    cancel();
    loop.join();
    if (service) {
      EXPECT_EQ(answered(), (nlohmann::json{{"status", "done"}}));
      ASSERT_FALSE(ps.Calls().empty());
      EXPECT_NE(ps.Calls().back().script.find("Where-Object { $_.Name -eq 'Oficina (Copia 2)' }"),
                std::string::npos);
    } else {
      EXPECT_EQ(answered(), (nlohmann::json{{"status", "waiting_user"}}));
      for (const auto& c : ps.Calls()) EXPECT_EQ(c.script.find("Remove-Printer"), std::string::npos);
    }
    std::lock_guard lock(tarnel.state().mu);
    stub::FeaturesOf(tarnel).operations.clear();
  }
}

}  // namespace
}  // namespace tarnel::agent
