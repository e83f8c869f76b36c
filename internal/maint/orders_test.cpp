// The loops over the Tarnel's orders: repoints checked against a real snmpd
// and moved by real PowerShell over the stand-in Windows cmdlets; fix orders
// examined, repaired and answered to the stand-in Tarnel.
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
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::kNow;
using testpwsh::WindowsComputer;

// Sala printing to 10.0.0.5 through its TCP/IP port.
json::Value salaAt(const std::string& host, bool offline = false) {
  return {{"printers", {{{"Name", "Sala"}, {"PortName", "IP_" + host}, {"WorkOffline", offline}}}},
          {"ports", {{{"Name", "IP_" + host}, {"PrinterHostAddress", host}}}}};
}

// snmpd answering the serial "AB-123" on a loopback port.
class RepointOrders : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNEL_NEED_PEER(fleet::testing::Snmpd::Installed(), "snmpd is not installed");
    // The daemon has to be running before options() is called, because the SNMP settings capture
    // its port there.
    Error started = snmpd_.Start("override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"AB-123\"\n");
    TARNEL_NEED_PEER(!started, started.Text());
    TARNEL_NEED_PWSH();
    pc_.SetState(salaAt("10.0.0.5"));
  }

  // Read and Move stay unset, so the loop takes its real paths: fleet::Read against the daemon and
  // print::Repoint through the scripts. The orders are captured by value, so each pass sees the
  // same list.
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

  // Flattens each finding to "key severity status error". With an empty error the line ends in a
  // space, which the expected strings must keep. Each finding here must carry an Action, as those
  // from reportMoved do.
  std::vector<std::string> moved() {
    std::vector<std::string> out;
    for (const api::Finding& f : outbox_.Queued())
      out.push_back(f.Key + " " + f.Severity + " " + f.Action->Status + " " + f.Action->Error);
    return out;
  }

  fleet::testing::Snmpd snmpd_;
  WindowsComputer pc_;
  FakeClock clock_{kNow};
  Outbox outbox_{{.Time = &clock_}};
  int capsReads_ = 0;
};

// The serial differs from the daemon's "AB-123" in case and separator on purpose: the two must
// still count as the same, and the finding's key carries it as ab123. The target is loopback,
// where the daemon answers.
const api::Repoint kOrder{.Queue = "Sala", .From = "10.0.0.5", .To = "127.0.0.1", .Serial = "ab 123"};

TEST_F(RepointOrders, ASerialConfirmedMovesTheQueueOnceInSixHours) {
  Repoints::Options o = options({kOrder});
  // Set here and not left to the constructor, which would give each loop marks of its own; copies
  // of these options share this one pointer.
  o.Attempts = std::make_shared<print::OrderMarks>();
  Repoints loop(o);
  loop.Tick(Background());
  // A port for the new address, and the queue on it.
  EXPECT_EQ(pc_.Log(), json::Value::parse(R"([
    {"cmd":"Add-PrinterPort","target":"IP_127.0.0.1","with":{"PrinterHostAddress":"127.0.0.1","PortNumber":9100}},
    {"cmd":"Set-Printer","target":"Sala","with":{"PortName":"IP_127.0.0.1"}}])"));
  EXPECT_EQ(pc_.State()["printers"][0]["PortName"], "IP_127.0.0.1");
  EXPECT_THAT(moved(), ElementsAre("printer_moved:ab123:Sala info done "));
  EXPECT_EQ(capsReads_, 1);
  api::Finding f = outbox_.Queued()[0];
  EXPECT_EQ(f.IP, "127.0.0.1");
  EXPECT_EQ(f.Evidence["from"], "10.0.0.5");

  // Five hours is within the six, so neither loop may run another script.
  clock_.Advance(5h);
  loop.Tick(Background());
  EXPECT_EQ(pc_.Scripts().size(), 1u);
  // Nor does a later session's loop over the same marks.
  Repoints(o).Tick(Background());
  EXPECT_EQ(pc_.Scripts().size(), 1u);

  // The queue has moved by now: the next attempt finds it done, changes
  // nothing, and no capability read follows.
  clock_.Advance(61min);
  // 5h and 61min make 6h01 since the first attempt, just past the limit, so the mark no longer
  // holds the order back.
  loop.Tick(Background());
  // A second script did run, yet the log still has only the two changes of the first one.
  EXPECT_EQ(pc_.Scripts().size(), 2u);
  EXPECT_EQ(pc_.Log().size(), 2u);
  EXPECT_EQ(capsReads_, 1);
}

TEST_F(RepointOrders, AnotherSerialLeavesTheQueueAlone) {
  // The daemon still answers "AB-123", so the read succeeds and it is the comparison that stops
  // the move.
  api::Repoint other = kOrder;
  other.Serial = "ZZ-9";
  Repoints loop(options({other}));
  loop.Tick(Background());
  // Not even a script was started: the serial is checked before anything touches the computer.
  EXPECT_THAT(pc_.Scripts(), IsEmpty());
  EXPECT_THAT(moved(),
              ElementsAre("printer_moved:zz9:Sala info skipped " + std::string(kRepointSkippedText)));
  EXPECT_EQ(capsReads_, 0);
}

TEST_F(RepointOrders, AFailedMoveIsAWarningAndANewAddressIsTriedAtOnce) {
  json::Value denied = salaAt("10.0.0.5");
  // Only the step that puts the queue on its new port is refused, so the move breaks off with the
  // queue still on the old one.
  denied["deny"] = {"Set-Printer"};
  pc_.SetState(denied);
  Repoints loop(options({kOrder}));
  loop.Tick(Background());
  ASSERT_EQ(moved().size(), 1u);
  EXPECT_THAT(moved()[0], HasSubstr("printer_moved:ab123:Sala warning failed print: moving Sala"));
  EXPECT_THAT(moved()[0], HasSubstr("Access was denied"));
  EXPECT_EQ(pc_.State()["printers"][0]["PortName"], "IP_10.0.0.5");
}

TEST_F(RepointOrders, APersonsSession) {
  // With a service on the computer, the service moves the queue.
  Repoints::Options o = options({kOrder});
  o.Service = false;
  o.ServiceHere = [] { return true; };
  Repoints(o).Tick(Background());
  // The pass ended before any mark or finding was made.
  EXPECT_THAT(moved(), IsEmpty());

  // Without one, the move asks for rights; a declined prompt waits for the person.
  o.ServiceHere = [] { return false; };
  std::vector<std::string> asked;
  o.Move = [&](const Context&, const api::Repoint& r) {
    asked.push_back(r.Queue + " " + r.From + " " + r.To);
    // Stands for a person closing the rights prompt; the real prompt is never reached because Move
    // is set.
    return print::ErrAdminDeclined;
  };
  Repoints(o).Tick(Background());
  EXPECT_THAT(asked, ElementsAre("Sala 10.0.0.5 127.0.0.1"));
  ASSERT_EQ(moved().size(), 1u);
  // Severity stays info, since only the status "failed" raises it to a warning.
  EXPECT_THAT(moved()[0], HasSubstr("printer_moved:ab123:Sala info waiting_user"));
}

// ---- fix orders -------------------------------------------------------------

struct FixRig {
  FixRig() { client.MaxAttempts = 1; }
  std::string order(const std::string& key, const std::string& type) {
    Result<api::FixReply> r = api::RequestFix(Background(), client, key, type, "Sala");
    EXPECT_TRUE(r.has_value());
    return r ? r->Fix->UUID : "";
  }
  std::string status(const std::string& uuid) {
    std::lock_guard lock(tarnel.state().mu);
    return stub::FeaturesOf(tarnel).fixes[uuid]["status"].get<std::string>();
  }
  // The orders are captured by reference: the vector must outlive the loop, and a change to it
  // shows on the next pass.
  FixOrders::Options options(std::vector<api::FixOrder>& orders) {
    return {.Service = true,
            .Analyser = &analysis,
            .Wanted = [&orders] { return orders; },
            .Report =
                [this](const Context& ctx, const std::string& uuid, const std::string& st,
                       const std::string& err) {
                  // Counted before the refusal, so reports includes answers that never reached the
                  // Tarnel.
                  ++reports;
                  if (refuse > 0) {
                    --refuse;
                    return NewError("tarnel: HTTP 503");
                  }
                  return api::ReportFix(ctx, client, uuid, st, err);
                },
            .Time = &clock};
  }

  // The order of the members matters: client needs the address and token of tarnel, and state and
  // analysis hold pointers to the clock, the outbox and each other, so each comes after what it
  // uses.
  WindowsComputer pc{salaAt("10.0.0.5", /*offline=*/true)};
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  FakeClock clock{kNow};
  Outbox outbox{{.Time = &clock}};
  // Queues gives a fixed answer with Sala offline, whatever the scripts have changed on pc. A
  // repeated order therefore finds its problem again and is repaired again.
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

// The fixed queue is offline but not paused, so the first key is found and repaired while the
// second matches no problem.
TEST(FixOrders, DoneWhenTheProblemIsThereGoneWhenNot) {
  TARNEL_NEED_PWSH();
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
  EXPECT_EQ(rig.pc.Log(), json::Value::parse(
                              R"([{"cmd":"Set-CimInstance","target":"Sala","with":{"WorkOffline":false}}])"));
  EXPECT_EQ(rig.pc.State()["printers"][0]["WorkOffline"], false);
  // One repair, recorded as made on a person's order and not by the program itself.
  ASSERT_EQ(rig.state.history().size(), 1u);
  EXPECT_FALSE(rig.state.history()[0].Auto);

  // Each order once an hour, also for a later session's loop over the same marks.
  loop.Tick(Background());
  FixOrders(o).Tick(Background());
  // Still the two answers of the first pass: the same clock time keeps both marks alive for either
  // loop.
  EXPECT_EQ(rig.reports, 2);
  // 61 minutes is past the hour, so both marks are dropped and both orders answered again, which
  // makes four.
  rig.clock.Advance(61min);
  loop.Tick(Background());
  EXPECT_EQ(rig.reports, 4);
}

TEST(FixOrders, AnAnswerTheTarnelRefusedIsServedAgain) {
  TARNEL_NEED_PWSH();
  FixRig rig;
  std::vector<api::FixOrder> orders = {{.UUID = rig.order("queue_offline:Sala", "queue_offline"),
                                        .Key = "queue_offline:Sala",
                                        .Type = "queue_offline",
                                        .Queue = "Sala"}};
  rig.refuse = 1;
  FixOrders loop(rig.options(orders));
  loop.Tick(Background());
  // The repair was made but its answer was turned away, so the Tarnel still has the order open.
  EXPECT_EQ(rig.status(orders[0].UUID), "pending");
  // The clock has not moved; the order is served again only because the refusal erased its mark.
  loop.Tick(Background());
  EXPECT_EQ(rig.status(orders[0].UUID), "done");
  // Two log entries, one repair for each pass.
  EXPECT_EQ(rig.pc.Log().size(), 2u);
}

TEST(FixOrders, APersonsSessionLeavesThemAlone) {
  FixRig rig;
  std::vector<api::FixOrder> orders = {{.UUID = rig.order("queue_offline:Sala", "queue_offline"),
                                        .Key = "queue_offline:Sala",
                                        .Type = "queue_offline",
                                        .Queue = "Sala"}};
  FixOrders::Options o = rig.options(orders);
  o.Service = false;
  // Run and not Tick is called, because it is Run that checks Service. The background context is
  // never cancelled, so a loop that did start would hang the test.
  FixOrders(o).Run(Background());  // returns at once
  EXPECT_EQ(rig.reports, 0);
}

TEST(FixOrders, AKickStartsAPass) {
  FixRig rig;
  std::vector<api::FixOrder> orders;
  FixOrders::Options o = rig.options(orders);
  // Atomic because the loop's task adds to it while the test's thread reads it.
  std::atomic<int> passes{0};
  o.Wanted = [&] {
    ++passes;
    return std::vector<api::FixOrder>{};
  };
  // Declared before the task group, so it is destroyed after it.
  FixOrders loop(o);
  TaskGroup tasks;
  tasks.Go([&](const Context& ctx) { loop.Run(ctx); });
  while (passes < 1) std::this_thread::sleep_for(1ms);
  // Every is unset, so the next pass by the timer is 60 seconds off, on the real steady clock and
  // not the fake one. The kick may also come before the loop has begun to wait, and must then not
  // be lost.
  loop.kick().Send();
  while (passes < 2) std::this_thread::sleep_for(1ms);
  // Leaves time for an unwanted third pass to show: one kick must give one pass.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes, 2);
  tasks.Cancel();
}

}  // namespace
}  // namespace tarnel::maint
