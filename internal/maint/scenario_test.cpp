// The service looking after the queues round by round: the stand-in
// PowerShell plays the computer (a queue offline, repaired, a copy that comes
// and goes), the stand-in Tarnel takes the findings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/maint/maint.hpp"
#include "internal/maint/maint_testing.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;

json::Value queueRow(const std::string& name, const std::string& port, bool offline) {
  return {{"Name", name},
          {"PortName", port},
          {"DriverName", "Kyocera KX"},
          {"WorkOffline", offline},
          {"PrinterStatus", offline ? 7 : 3},
          {"ExtendedPrinterStatus", 2},
          {"Network", false}};
}

json::Value round(const json::Value& queues) {
  return json::Value::array(
      {{{"contains", "ExtendedPrinterStatus, Network"}, {"stdout", queues.dump()}},
       {{"contains", "Get-PrinterPort"},
        {"stdout",
         R"([{"Name":"IP_10.0.0.5","PrinterHostAddress":"10.0.0.5","Description":"Standard TCP/IP Port","PortMonitor":"TCPMON.DLL"}])"}},
       {{"contains", "Get-PrintJob"}, {"stdout", "[]"}}});
}

TEST(MaintenanceScenario, TheServiceRepairsReportsAndClears) {
  testing::FakePowerShell ps;
  ps.Write("scenario.json",
           {{"advance_on", "ExtendedPrinterStatus, Network"},
            {"rounds",
             {round({queueRow("Sala", "IP_10.0.0.5", true)}),
              round({queueRow("Sala", "IP_10.0.0.5", false), queueRow("Sala (Copia 1)", "USB001", false)}),
              round(json::Value::array())}}});
  ps.Write("rules.json", json::Value::array({{{"contains", "WorkOffline = $false"}, {"stdout", "OK"}}}));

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
  EXPECT_THAT(ps.Scripts(), ::testing::Contains(::testing::HasSubstr("WorkOffline = $false")));
  flush();
  EXPECT_THAT(batch(0), ::testing::ElementsAre("queue_offline:Sala online/done"));
  ASSERT_EQ(m.history().size(), 1u);

  // Round 2: repaired, and a copy shows up while the Tarnel cannot be reached.
  clock.Advance(10min);
  m.Tick(Background());
  stub::ScriptFindings(tarnel, {500});
  flush();
  ASSERT_EQ(stub::FindingBatches(tarnel).size(), 2u);

  // Round 3: the copy has gone before its finding left: it is dropped; the
  // one clearing goes out when the pause is over.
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
}

}  // namespace
}  // namespace tarnel::maint
