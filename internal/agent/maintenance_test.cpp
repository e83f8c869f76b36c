// The queue operations as the session runs them: the held configuration's
// operations read against the computer's queues (real PowerShell over the
// stand-in Windows cmdlets), applied and answered by the service, announced
// as waiting in a person's session.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "internal/agent/agent_features.hpp"
#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/config/config.hpp"
#include "internal/maint/maint.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;
using testpwsh::WindowsComputer;

// How long a session may take to reach what is waited for: each of its
// scripts starts PowerShell 7, which on a loaded two-core machine takes most
// of a minute. Generous, as it only lengthens a test that fails.
constexpr auto kPatience = 10min;

// An office's queues: Oficina, a copy of it, and Sala.
json::Value office() {
  return json::Value::parse(R"json({
    "printers": [
      {"Name": "Oficina", "PortName": "IP_10.0.0.5", "DriverName": "HP Universal PCL 6"},
      {"Name": "Oficina (Copia 2)", "PortName": "IP_10.0.0.9", "DriverName": "Gen", "WorkOffline": true},
      {"Name": "Sala", "PortName": "USB001", "DriverName": "Kyocera KX"}],
    "ports": [
      {"Name": "IP_10.0.0.5", "PrinterHostAddress": "10.0.0.5"},
      {"Name": "IP_10.0.0.9", "PrinterHostAddress": "10.0.0.9"}]})json");
}

TEST(OperationsFeature, AppliedByTheServiceAndWaitingForThePerson) {
  TARNEL_NEED_PWSH();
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
    WindowsComputer pc(office());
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
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (answered().is_null() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    cancel();
    loop.join();
    if (service) {
      EXPECT_EQ(answered(), (nlohmann::json{{"status", "done"}}));
      EXPECT_EQ(pc.Log(),
                json::Value::parse(R"json([{"cmd":"Remove-Printer","target":"Oficina (Copia 2)"}])json"));
      EXPECT_EQ(pc.Printers(), (std::vector<std::string>{"Oficina", "Sala"}));
    } else {
      EXPECT_EQ(answered(), (nlohmann::json{{"status", "waiting_user"}}));
      EXPECT_EQ(pc.Log(), json::Value::array());
      EXPECT_EQ(pc.Printers().size(), 3u);
    }
    std::lock_guard lock(tarnel.state().mu);
    stub::FeaturesOf(tarnel).operations.clear();
  }
}

// An operation that waits for the person still waits in the next session,
// which does not announce it to the Tarnel again.
TEST(OperationsFeature, WhatWaitsForThePersonOutlivesTheSession) {
  TARNEL_NEED_PWSH();
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  const ::tarnel::testing::TempDir tmp("tarnel-agent-ops");
  const std::filesystem::path dir = tmp.path;
  auto file = config::Load(dir);
  ASSERT_TRUE(file) << file.error().Text();
  WindowsComputer pc(office());
  AgentFeatures holder({.Cfg = file->get()});
  auto op = [](std::string uuid) {
    api::Operation o;
    o.UUID = std::move(uuid);
    o.Kind = "remove_duplicates";
    o.Queue = "Oficina (Copia 2)";
    o.Keep = "Oficina";
    return o;
  };
  auto session = [&](std::vector<api::Operation> ops, const std::string& until) {
    auto cfg = std::make_shared<api::Config>();
    cfg->Operations = std::move(ops);
    std::unique_ptr<Feature> f = OperationsFeature(
        {.Cfg = file->get(), .Client = &client, .Remote = [cfg] { return cfg; }, .Shared = &holder});
    auto [ctx, cancel] = WithCancel(Background());
    std::thread loop([&, c = ctx] { f->Run(c); });
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (tarnel.Http().Count("POST", "operations/" + until) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    cancel();
    loop.join();
  };
  session({op("op-1")}, "op-1");
  // The next session's pass takes the operations in the Tarnel's order: by
  // the time the new one is announced, the old one would have been too.
  session({op("op-1"), op("op-2")}, "op-2");
  EXPECT_EQ(tarnel.Http().Count("POST", "operations/op-1"), 1u);
  EXPECT_EQ(tarnel.Http().Count("POST", "operations/op-2"), 1u);
  {
    std::shared_ptr<print::OperationTables> t = holder.Memory().Operations;
    std::lock_guard lock(t->mu);
    EXPECT_EQ(t->waiting.size(), 2u);
  }
  EXPECT_EQ(pc.Log(), json::Value::array());
}

// The session's findings sender and maintenance loop share the agent's
// outbox and state: a finding of any feature reaches the Tarnel, and a check
// asked for by the window runs a round whose repair waits for the person.
TEST(MaintenanceFeature, TheOutboxAndTheStateOfTheAgent) {
  TARNEL_NEED_PWSH();
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  const ::tarnel::testing::TempDir tmp("tarnel-agent-maint");
  const std::filesystem::path dir = tmp.path;
  std::filesystem::create_directories(dir / "programdata");
  // The machine-wide status folder may hold another process's service status.
  ::setenv("PROGRAMDATA", (dir / "programdata").c_str(), 1);
  auto file = config::Load(dir);
  ASSERT_TRUE(file) << file.error().Text();
  WindowsComputer pc({{"printers", {{{"Name", "Sala"}, {"PortName", "USB001"}, {"WorkOffline", true}}}}});
  std::atomic<int> changes{0};
  AgentFeatures holder({.Cfg = file->get(), .Changed = [&] { ++changes; }});
  FeatureParams p{.Cfg = file->get(), .Client = &client, .Shared = &holder};
  std::unique_ptr<Feature> findings = FindingsFeature(p);
  std::unique_ptr<Feature> loop = MaintenanceFeature(p);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread a([&, c = ctx] { findings->Run(c); });
  std::thread b([&, c = ctx] { loop->Run(c); });
  holder.Findings().Report({.Key = "printer_missing:x1", .Type = "printer_missing"});
  holder.Maintenance().CheckQueuesNow();
  auto end = std::chrono::steady_clock::now() + kPatience;
  auto seen = [&] {
    std::lock_guard lock(tarnel.state().mu);
    auto& f = stub::FeaturesOf(tarnel).findings;
    return f.contains("printer_missing:x1") && f.contains("queue_offline:Sala");
  };
  while (!seen() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  cancel();
  a.join();
  b.join();
  EXPECT_TRUE(seen());
  auto view = holder.Maintenance().maintenanceView();
  ASSERT_EQ(view.Pending.size(), 1u);
  EXPECT_EQ(view.Pending[0].Key, "queue_offline:Sala");
  EXPECT_GE(changes, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "findings.json"));
  EXPECT_EQ(pc.Log(), json::Value::array());  // the repair waits for the person
  ::unsetenv("PROGRAMDATA");
}

// What a session's order loops remember belongs to the agent's holder: the
// next session (a switched account, a token paired again) neither repairs
// nor answers again a fix order an earlier one served.
TEST(FixOrdersFeature, AnOrderServedInOneSessionIsNotServedInTheNext) {
  TARNEL_NEED_PWSH();
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  const ::tarnel::testing::TempDir tmp("tarnel-agent-fixes");
  const std::filesystem::path dir = tmp.path;
  std::filesystem::create_directories(dir / "programdata");
  ::setenv("PROGRAMDATA", (dir / "programdata").c_str(), 1);
  auto file = config::Load(dir);
  ASSERT_TRUE(file) << file.error().Text();
  WindowsComputer pc;
  auto fix = [&](const std::string& key) {
    Result<api::FixReply> r = api::RequestFix(Background(), client, key, "queue_offline", "Sala");
    EXPECT_TRUE(r && r->Fix) << (r ? "" : r.error().Text());
    return api::FixOrder{
        .UUID = r && r->Fix ? r->Fix->UUID : "", .Key = key, .Type = "queue_offline", .Queue = "Sala"};
  };
  api::FixOrder first = fix("queue_offline:Sala"), second = fix("queue_offline:Sala2");
  AgentFeatures holder({.Service = true, .Cfg = file->get()});

  auto session = [&](std::vector<api::FixOrder> orders, const std::string& until) {
    auto cfg = std::make_shared<api::Config>();
    cfg->Fixes = std::move(orders);
    std::unique_ptr<Feature> f = FixOrdersFeature({.Service = true,
                                                   .Cfg = file->get(),
                                                   .Client = &client,
                                                   .Remote = [cfg] { return cfg; },
                                                   .Shared = &holder});
    auto [ctx, cancel] = WithCancel(Background());
    std::thread loop([&, c = ctx] { f->Run(c); });
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (tarnel.Http().Count("POST", "maintenance/fixes/" + until) == 0 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    cancel();
    loop.join();
  };
  session({first}, first.UUID);
  // The second session's round takes the orders in the Tarnel's order: by the
  // time the new one is answered, the old one would have been too.
  session({first, second}, second.UUID);
  EXPECT_EQ(tarnel.Http().Count("POST", "maintenance/fixes/" + first.UUID), 1u);
  EXPECT_EQ(tarnel.Http().Count("POST", "maintenance/fixes/" + second.UUID), 1u);
  EXPECT_EQ(pc.Log(), json::Value::array());  // no queue to repair
  ::unsetenv("PROGRAMDATA");
}

}  // namespace
}  // namespace tarnel::agent
