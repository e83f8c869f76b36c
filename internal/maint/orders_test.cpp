// The loops over the Tarnel's orders: repoints checked against a real snmpd
// and moved through the stand-in PowerShell; fix orders examined, repaired and
// answered to the stand-in Tarnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/fleet/snmp_testing.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/maint/maint_testing.hpp"
#include "internal/print/helper_result.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::kNow;

// snmpd answering the serial "AB-123" on a loopback port.
class RepointOrders : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNEL_NEED_PEER(fleet::testing::Snmpd::Installed(), "snmpd is not installed");
    Error started = snmpd_.Start("override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"AB-123\"\n");
    TARNEL_NEED_PEER(!started, started.Text());
    ps_.Write("rules.json", json::Value::array({{{"contains", "Set-Printer -PortName 'IP_127.0.0.1'"},
                                                 {"stdout", moveAnswer_}}}));
  }

  Repoints::Options options(std::vector<api::Repoint> orders) {
    return {.Service = true,
            .Findings = &outbox_,
            .Wanted = [orders] { return orders; },
            .SNMP =
                [port = snmpd_.Port()] {
                  fleet::Settings s;
                  s.Port = port;
                  s.Timeout = 500ms;
                  return s;
                },
            .ReadCaps = [this] { ++capsReads_; },
            .Time = &clock_};
  }

  std::vector<std::string> moved() {
    std::vector<std::string> out;
    for (const api::Finding& f : outbox_.Queued())
      out.push_back(f.Key + " " + f.Severity + " " + f.Action->Status + " " + f.Action->Error);
    return out;
  }

  void answerMove(const std::string& answer) {
    ps_.Write(
        "rules.json",
        json::Value::array({{{"contains", "Set-Printer -PortName 'IP_127.0.0.1'"}, {"stdout", answer}}}));
  }

  fleet::testing::Snmpd snmpd_;
  testing::FakePowerShell ps_;
  std::string moveAnswer_ = "OK";
  FakeClock clock_{kNow};
  Outbox outbox_{{.Time = &clock_}};
  int capsReads_ = 0;
};

const api::Repoint kOrder{.Queue = "Sala", .From = "10.0.0.5", .To = "127.0.0.1", .Serial = "ab 123"};

TEST_F(RepointOrders, ASerialConfirmedMovesTheQueueOnceInSixHours) {
  Repoints::Options o = options({kOrder});
  o.Attempts = std::make_shared<print::OrderMarks>();
  Repoints loop(o);
  loop.Tick(Background());
  ASSERT_THAT(ps_.Scripts(), ElementsAre(HasSubstr("Set-Printer -PortName 'IP_127.0.0.1'")));
  EXPECT_THAT(moved(), ElementsAre("printer_moved:ab123:Sala info done "));
  EXPECT_EQ(capsReads_, 1);
  api::Finding f = outbox_.Queued()[0];
  EXPECT_EQ(f.IP, "127.0.0.1");
  EXPECT_EQ(f.Evidence["from"], "10.0.0.5");

  clock_.Advance(5h);
  loop.Tick(Background());
  EXPECT_EQ(ps_.Scripts().size(), 1u);
  // Nor does a later session's loop over the same marks.
  Repoints(o).Tick(Background());
  EXPECT_EQ(ps_.Scripts().size(), 1u);

  // The queue has moved by now: the next attempt finds it done, and no
  // capability read follows.
  answerMove("SKIP");
  clock_.Advance(61min);
  loop.Tick(Background());
  EXPECT_EQ(ps_.Scripts().size(), 2u);
  EXPECT_EQ(capsReads_, 1);
}

TEST_F(RepointOrders, AnotherSerialLeavesTheQueueAlone) {
  api::Repoint other = kOrder;
  other.Serial = "ZZ-9";
  Repoints loop(options({other}));
  loop.Tick(Background());
  EXPECT_THAT(ps_.Scripts(), IsEmpty());
  EXPECT_THAT(moved(),
              ElementsAre("printer_moved:zz9:Sala info skipped " + std::string(kRepointSkippedText)));
  EXPECT_EQ(capsReads_, 0);
}

TEST_F(RepointOrders, AFailedMoveIsAWarningAndANewAddressIsTriedAtOnce) {
  answerMove("Access denied");
  Repoints loop(options({kOrder}));
  loop.Tick(Background());
  ASSERT_EQ(moved().size(), 1u);
  EXPECT_THAT(moved()[0], HasSubstr("printer_moved:ab123:Sala warning failed print: moving Sala"));
}

TEST_F(RepointOrders, APersonsSession) {
  // With a service on the computer, the service moves the queue.
  Repoints::Options o = options({kOrder});
  o.Service = false;
  o.ServiceHere = [] { return true; };
  Repoints(o).Tick(Background());
  EXPECT_THAT(moved(), IsEmpty());

  // Without one, the move asks for rights; a declined prompt waits for the person.
  o.ServiceHere = [] { return false; };
  std::vector<std::string> asked;
  o.Move = [&](const Context&, const api::Repoint& r) {
    asked.push_back(r.Queue + " " + r.From + " " + r.To);
    return print::ErrAdminDeclined;
  };
  Repoints(o).Tick(Background());
  EXPECT_THAT(asked, ElementsAre("Sala 10.0.0.5 127.0.0.1"));
  ASSERT_EQ(moved().size(), 1u);
  EXPECT_THAT(moved()[0], HasSubstr("printer_moved:ab123:Sala info waiting_user"));
}

// ---- fix orders -------------------------------------------------------------

struct FixRig {
  FixRig() {
    ps.Write("rules.json", json::Value::array({{{"contains", "WorkOffline = $false"}, {"stdout", "OK"}}}));
    client.MaxAttempts = 1;
  }
  std::string order(const std::string& key, const std::string& type) {
    Result<api::FixReply> r = api::RequestFix(Background(), client, key, type, "Sala");
    EXPECT_TRUE(r.has_value());
    return r ? r->Fix->UUID : "";
  }
  std::string status(const std::string& uuid) {
    std::lock_guard lock(tarnel.state().mu);
    return stub::FeaturesOf(tarnel).fixes[uuid]["status"].get<std::string>();
  }
  FixOrders::Options options(std::vector<api::FixOrder>& orders) {
    return {.Service = true,
            .Analyser = &analysis,
            .Wanted = [&orders] { return orders; },
            .Report =
                [this](const Context& ctx, const std::string& uuid, const std::string& st,
                       const std::string& err) {
                  ++reports;
                  if (refuse > 0) {
                    --refuse;
                    return NewError("tarnel: HTTP 503");
                  }
                  return api::ReportFix(ctx, client, uuid, st, err);
                },
            .Time = &clock};
  }

  testing::FakePowerShell ps;
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  FakeClock clock{kNow};
  Outbox outbox{{.Time = &clock}};
  Maintenance state{{.Service = true,
                     .Time = &clock,
                     .Findings = &outbox,
                     .Queues = [](const Context&) -> Result<std::vector<print::QueueHealth>> {
                       return std::vector<print::QueueHealth>{{.Name = "Sala",
                                                               .Host = "10.0.0.5",
                                                               .Port = "IP_10.0.0.5",
                                                               .Driver = "Kyocera",
                                                               .Offline = true}};
                     },
                     .Reach = [](const Context&, const std::string&) { return true; }}};
  Analysis analysis{{.Service = true,
                     .Time = &clock,
                     .Findings = &outbox,
                     .State = &state,
                     .Spooler = [](const Context&) -> Result<bool> { return true; }}};
  int reports = 0;
  int refuse = 0;
};

TEST(FixOrders, DoneWhenTheProblemIsThereGoneWhenNot) {
  FixRig rig;
  std::vector<api::FixOrder> orders = {{.UUID = rig.order("queue_offline:Sala", "queue_offline"),
                                        .Key = "queue_offline:Sala",
                                        .Type = "queue_offline",
                                        .Queue = "Sala"},
                                       {.UUID = rig.order("queue_paused:Sala", "queue_paused"),
                                        .Key = "queue_paused:Sala",
                                        .Type = "queue_paused",
                                        .Queue = "Sala"}};
  FixOrders::Options o = rig.options(orders);
  o.Handled = std::make_shared<print::OrderMarks>();
  FixOrders loop(o);
  loop.Tick(Background());
  EXPECT_EQ(rig.status(orders[0].UUID), "done");
  EXPECT_EQ(rig.status(orders[1].UUID), "gone");
  EXPECT_THAT(rig.ps.Scripts(), ElementsAre(HasSubstr("WorkOffline = $false")));
  ASSERT_EQ(rig.state.history().size(), 1u);
  EXPECT_FALSE(rig.state.history()[0].Auto);

  // Each order once an hour, also for a later session's loop over the same marks.
  loop.Tick(Background());
  FixOrders(o).Tick(Background());
  EXPECT_EQ(rig.reports, 2);
  rig.clock.Advance(61min);
  loop.Tick(Background());
  EXPECT_EQ(rig.reports, 4);
}

TEST(FixOrders, AnAnswerTheTarnelRefusedIsServedAgain) {
  FixRig rig;
  std::vector<api::FixOrder> orders = {{.UUID = rig.order("queue_offline:Sala", "queue_offline"),
                                        .Key = "queue_offline:Sala",
                                        .Type = "queue_offline",
                                        .Queue = "Sala"}};
  rig.refuse = 1;
  FixOrders loop(rig.options(orders));
  loop.Tick(Background());
  EXPECT_EQ(rig.status(orders[0].UUID), "pending");
  loop.Tick(Background());
  EXPECT_EQ(rig.status(orders[0].UUID), "done");
  EXPECT_EQ(rig.ps.Scripts().size(), 2u);
}

TEST(FixOrders, APersonsSessionLeavesThemAlone) {
  FixRig rig;
  std::vector<api::FixOrder> orders = {{.UUID = rig.order("queue_offline:Sala", "queue_offline"),
                                        .Key = "queue_offline:Sala",
                                        .Type = "queue_offline",
                                        .Queue = "Sala"}};
  FixOrders::Options o = rig.options(orders);
  o.Service = false;
  FixOrders(o).Run(Background());  // returns at once
  EXPECT_EQ(rig.reports, 0);
}

TEST(FixOrders, AKickStartsAPass) {
  FixRig rig;
  std::vector<api::FixOrder> orders;
  FixOrders::Options o = rig.options(orders);
  std::atomic<int> passes{0};
  o.Wanted = [&] {
    ++passes;
    return std::vector<api::FixOrder>{};
  };
  FixOrders loop(o);
  TaskGroup tasks;
  tasks.Go([&](const Context& ctx) { loop.Run(ctx); });
  while (passes < 1) std::this_thread::sleep_for(1ms);
  loop.kick().Send();
  while (passes < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes, 2);
  tasks.Cancel();
}

}  // namespace
}  // namespace tarnel::maint
