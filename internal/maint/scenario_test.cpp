// The service looking after the queues round by round: real PowerShell over
// the stand-in Windows cmdlets plays the computer (a queue offline, repaired,
// a copy that comes and goes), the stand-in Tarnel takes the findings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/maint/maint.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;

json::Value queueRow(const std::string& name, const std::string& port, bool offline) {
  return {{"Name", name}, {"PortName", port}, {"DriverName", "Kyocera KX"}, {"WorkOffline", offline}};
}

const json::Value kPorts = {{{"Name", "IP_10.0.0.5"}, {"PrinterHostAddress", "10.0.0.5"}}};

TEST(MaintenanceScenario, TheServiceRepairsReportsAndClears) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc({{"printers", {queueRow("Sala", "IP_10.0.0.5", true)}}, {"ports", kPorts}});

  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  client.MaxAttempts = 1;
  FakeClock clock{timeutil::ParseRFC3339("2026-12-15T10:00:00Z").value()};
  Outbox outbox({.Time = &clock});
  Maintenance m({.Service = true, .Time = &clock, .Findings = &outbox});
  auto flush = [&] { outbox.Flush(Background(), ClientPoster(client), {}); };
  auto batch = [&](size_t i) {
    std::vector<std::string> out;
    auto all = stub::FindingBatches(tarnel);
    if (i >= all.size()) return out;
    for (const auto& f : all[i]) {
      out.push_back(f["key"].get<std::string>() + " " + f["action"].value("kind", "") + "/" +
                    f["action"].value("status", ""));
    }
    return out;
  };

  // Round 1: the offline queue is put back online and the Tarnel hears it.
  m.Tick(Background());
  EXPECT_EQ(pc.Log(), json::Value::parse(
                          R"([{"cmd":"Set-CimInstance","target":"Sala","with":{"WorkOffline":false}}])"));
  EXPECT_EQ(pc.State()["printers"][0]["WorkOffline"], false);
  flush();
  EXPECT_THAT(batch(0), ::testing::ElementsAre("queue_offline:Sala online/done"));
  ASSERT_EQ(m.history().size(), 1u);

  // Round 2: repaired, and a copy shows up while the Tarnel cannot be reached.
  json::Value state = pc.State();
  state["printers"].push_back(queueRow("Sala (Copia 1)", "USB001", false));
  pc.SetState(state);
  clock.Advance(10min);
  m.Tick(Background());
  EXPECT_EQ(pc.Log().size(), 1u) << pc.Log().dump();  // the copy is reported, not removed
  stub::ScriptFindings(tarnel, {500});
  flush();
  ASSERT_EQ(stub::FindingBatches(tarnel).size(), 2u);

  // Round 3: the copy has gone before its finding left: it is dropped; the
  // one clearing goes out when the pause is over.
  pc.SetState({{"ports", kPorts}});
  clock.Advance(10min);
  m.Tick(Background());
  flush();
  EXPECT_THAT(batch(2), ::testing::ElementsAre("queue_offline:Sala cleared/done"));
  EXPECT_TRUE(outbox.Queued().empty());
  clock.Advance(10min);
  m.Tick(Background());
  flush();
  EXPECT_EQ(stub::FindingBatches(tarnel).size(), 3u);  // cleared once
  std::lock_guard lock(tarnel.state().mu);
  EXPECT_EQ(stub::FeaturesOf(tarnel).findings.at("queue_offline:Sala")["action"]["kind"], "cleared");
  // Nothing but the one repair changed the computer.
  EXPECT_EQ(pc.Log(), json::Value::array());
}

}  // namespace
}  // namespace tarnel::maint
