// The maintenance state with its rules, the person's repairs, held jobs, the
// view and the history, with the outside replaced by the state's own
// replaceable operations and an injected clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/maint/maint.hpp"
#include "internal/maint/maint_testing.hpp"
#include "internal/print/install_helper.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "tests/support/eventually.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;

using testing::kStart;

// By default the job was submitted at 09:00, one hour before the clock's start.
print::StuckJob stuck(int64_t id, SysTime at = kStart - 1h) {
  return {.ID = id, .Status = "Error", .Submitted = at};
}

print::QueueHealth queue(std::string name, std::string host = "") {
  print::QueueHealth q;
  q.Name = std::move(name);
  q.Host = std::move(host);
  q.Port = q.Host.empty() ? "USB001" : "IP_" + q.Host;
  q.Driver = "Kyocera Classic";
  return q;
}

// Stands in for everything outside a Maintenance and records what it is asked to do. The hooks
// point back to this object, so it must outlive each Maintenance built from it, and a changed
// field takes effect at the next call.
struct World {
  FakeClock clock{kStart};
  TempDir dir;
  Outbox outbox{{.Time = &clock}};
  std::vector<print::QueueHealth> queues;
  std::map<std::string, bool> answers;
  std::map<std::string, std::string> wsd;
  std::vector<std::string> dialled;
  std::vector<print::FixSpec> fixes;
  Error fixErr;
  std::optional<api::MaintenanceConfig> rules;
  bool service = false, serviceHere = false;
  int changes = 0;
  std::vector<HeldJobView> announced;
  std::vector<std::pair<std::string, int64_t>> cancelled;
  Error cancelErr;

  // The service flag is copied here, so a test sets it before calling. Elevated stays unset: a
  // person's repair goes through the real elevation path unless the test replaces it.
  Maintenance::Options options() {
    return {.Dir = dir.path,
            .Service = service,
            .Time = &clock,
            .Findings = &outbox,
            .Rules = [this] { return rules; },
            .Changed = [this] { ++changes; },
            .Announce = [this](const HeldJobView& v) { announced.push_back(v); },
            .Queues = [this](const Context&) -> Result<std::vector<print::QueueHealth>> { return queues; },
            .Fix =
                [this](const Context&, const print::FixSpec& s) {
                  fixes.push_back(s);
                  return fixErr;
                },
            .WSDHost = [this](const Context&, const std::string& q, const std::string&) { return wsd[q]; },
            .Reach =
                [this](const Context&, const std::string& host) {
                  // The order of probes is recorded. A host missing from the map counts as silent,
                  // just as a queue missing from wsd has no known address.
                  dialled.push_back(host);
                  return answers[host];
                },
            .ServiceHere = [this] { return serviceHere; },
            .Cancel =
                [this](const Context&, const std::string& q, int64_t id) {
                  cancelled.emplace_back(q, id);
                  return cancelErr;
                },
            .Me = "ana"};
  }
  // Writes each queued finding as key/kind/status, or key/- when it has no action. An undelivered
  // job has an empty kind, hence the double slash in job_undelivered:Usb//skipped.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const api::Finding& f : outbox.Queued()) {
      out.push_back(f.Key + "/" + (f.Action ? f.Action->Kind + "/" + f.Action->Status : std::string("-")));
    }
    return out;
  }
};

TEST(MaintenanceConditions, TheKindsTable) {
  World w;
  Maintenance m(w.options());
  // Jobs on both sides and a printer that answers show the lists being merged into one stuck
  // condition.
  auto net = queue("Net", "10.0.0.5");
  net.StuckJobs = {stuck(1), stuck(2)};
  net.Undelivered = {stuck(3)};
  auto dark = queue("Dark", "10.0.0.6");
  // The job starts as stuck, but the host is missing from answers, so sorting has to move it to
  // the undelivered side.
  dark.StuckJobs = {stuck(4)};
  auto usb = queue("Usb");
  usb.Undelivered = {stuck(5, kStart - 11min)};
  auto wsd = queue("Wsd");
  wsd.WSD = true;
  wsd.Port = "WSD-1234";
  wsd.Offline = true;
  // Same queue under a name with no entry in wsd: the empty address turns a repairable condition
  // into one that is only told.
  auto lost = wsd;
  lost.Name = "Lost";
  auto off = queue("Off", "10.0.0.8");
  off.Offline = true;
  off.Status = "128";
  auto remote = queue("\\\\srv\\Sala", "10.0.0.9");
  remote.Remote = true;
  // A held job and a host would normally cause a probe and a condition; being remote must prevent
  // both.
  remote.StuckJobs = {stuck(6)};
  auto copy = queue("Usb (Copia 2)");
  w.wsd["Wsd"] = "10.0.0.20";
  w.answers["10.0.0.5"] = true;
  std::vector<print::QueueHealth> list = {net, dark, usb, wsd, lost, off, remote, copy};
  m.sortHeldJobs(Background(), list);
  // Off has a host but no held jobs, and the remote queue is skipped, so neither is dialled.
  EXPECT_THAT(w.dialled, ElementsAre("10.0.0.5", "10.0.0.6"));
  auto conds = m.conditions(Background(), list);

  std::vector<std::string> got;
  for (const Condition& c : conds) {
    got.push_back(c.Key + (c.CanFix ? " fix " : " tell ") + json::DumpCompact(json::Value(c.Evidence)) +
                  (c.Why.empty() ? "" : " why"));
  }
  EXPECT_THAT(
      got,
      ElementsAre(
          R"(job_stuck:Net fix {"driver":"Kyocera Classic","host":"10.0.0.5","jobs":[{"id":1,"status":"Error","submitted":"2026-12-15T09:00:00Z"},{"id":2,"status":"Error","submitted":"2026-12-15T09:00:00Z"},{"id":3,"status":"Error","submitted":"2026-12-15T09:00:00Z"}],"printer_answers":true,"queue":"Net"})",
          R"(job_undelivered:Dark tell {"driver":"Kyocera Classic","host":"10.0.0.6","jobs":[{"id":4,"status":"Error","submitted":"2026-12-15T09:00:00Z"}],"queue":"Dark","reason":"no_answer"} why)",
          R"(job_undelivered:Usb tell {"driver":"Kyocera Classic","jobs":[{"id":5,"status":"Error","submitted":"2026-12-15T09:49:00Z"}],"queue":"Usb","reason":"retrying"} why)",
          R"(wsd_port:Wsd fix {"driver":"Kyocera Classic","offline":true,"port":"WSD-1234","printer_ip":"10.0.0.20","queue":"Wsd"})",
          R"(wsd_port:Lost tell {"driver":"Kyocera Classic","offline":true,"port":"WSD-1234","printer_ip":"","queue":"Lost"} why)",
          R"(queue_offline:Off fix {"driver":"Kyocera Classic","host":"10.0.0.8","queue":"Off","status":"128"})",
          R"j(duplicate_queue:Usb (Copia 2) fix {"copy_of":"Usb","driver":"Kyocera Classic","queue":"Usb (Copia 2)"})j"));
  // The repair covers all three jobs, including number 3, which was read as undelivered.
  EXPECT_THAT(conds[0].Spec.JobIDs, ElementsAre(1, 2, 3));
  EXPECT_EQ(conds[3].Spec, (print::FixSpec{.Action = "wsd_to_tcp", .Queue = "Wsd", .Host = "10.0.0.20"}));
  EXPECT_EQ(conds[4].Why, kWSDWhy);

  // The texts of the offered repairs and the findings' severities.
  EXPECT_EQ(fixDetail(conds[0]),
            "Trabajos en error en «Net»: 1, 2, 3. Se quitan y se reinicia la cola de impresión.");
  EXPECT_EQ(fixDetail(conds[3]),
            "La cola «Wsd» usa el puerto WSD WSD-1234; se pasa a un puerto TCP/IP en 10.0.0.20.");
  EXPECT_EQ(fixDetail(conds[5]),
            "La cola «Off» está marcada «sin conexión» (estado 128). Se vuelve a poner en línea.");
  EXPECT_EQ(fixDetail(conds[6]), "«Usb (Copia 2)» es una copia de «Usb». Se quita la copia.");
  // A kind without an offered repair falls back to the bare queue name.
  EXPECT_EQ(fixDetail(conds[1]), "Dark");
  std::vector<std::string> sev;
  for (const Condition& c : conds) sev.push_back(severityOf(c));
  // The two info entries are the WSD queue without an address and the duplicate; the WSD queue
  // with an address is a warning.
  EXPECT_THAT(sev, ElementsAre("warning", "warning", "warning", "warning", "info", "warning", "info"));
}

// One round in the service and in a person's window, by rule.
TEST(MaintenanceRules, WhatEachModeDoes) {
  // Each case is one round over the same four queues: a stuck job, an offline queue, a copy and an
  // undelivered USB job.
  struct Case {
    bool service;
    std::map<std::string, std::string> rules;  // none: no maintenance record
    std::vector<std::string> want;
    size_t fixes;
  };
  const Case cases[] = {
      {true,
       {},
       {"job_stuck:Net/clear_jobs/done", "queue_offline:Off/online/done", "duplicate_queue:Off (Copia 1)/-",
        "job_undelivered:Usb//skipped"},
       2},
      {false,
       {},
       {"job_stuck:Net/clear_jobs/waiting_user", "queue_offline:Off/online/waiting_user",
        "duplicate_queue:Off (Copia 1)/-", "job_undelivered:Usb//skipped"},
       0},
      // notify tells without an action; a mode the kind does not take falls back to its default.
      {true,
       {{"job_stuck", "notify"}, {"queue_offline", "incident"}, {"duplicate_queue", "ask"}},
       {"job_stuck:Net/-", "queue_offline:Off/online/waiting_user",
        "duplicate_queue:Off (Copia 1)/remove/done", "job_undelivered:Usb//skipped"},
       1},
  };
  for (const Case& c : cases) {
    World w;
    w.service = c.service;
    // The service gets a record even when its rules are empty, while the window without rules has
    // no record at all; both must end in the defaults.
    if (!c.rules.empty() || c.service) {
      w.rules = api::MaintenanceConfig{};
      w.rules->Rules = c.rules;
    }
    auto net = queue("Net", "10.0.0.5");
    net.StuckJobs = {stuck(1)};
    w.answers["10.0.0.5"] = true;
    auto off = queue("Off", "10.0.0.8");
    off.Offline = true;
    auto usb = queue("Usb");
    usb.Undelivered = {stuck(2)};
    w.queues = {net, off, queue("Off (Copia 1)", "10.0.0.99"), usb};
    Maintenance m(w.options());
    m.Tick(Background());
    std::vector<std::string> got = w.keys();
    // Both sides are sorted, so the comparison does not depend on the order in which findings were
    // queued.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    // Offline in the person's window for a service rule of "incident": the default (ask) offers it.
    if (c.service && c.rules.contains("queue_offline")) {
      // The third case lists the offline queue as waiting, but the service repairs it under the
      // default mode. The expected line is swapped here, and the count below rises from 1 to 2.
      want.erase(std::find(want.begin(), want.end(), "queue_offline:Off/online/waiting_user"));
      want.push_back("queue_offline:Off/online/done");
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.service;
    EXPECT_EQ(w.fixes.size(), c.fixes + (c.service && c.rules.contains("queue_offline") ? 1 : 0));
    // The window offers the stuck job and the offline queue; the copy is only told by default, and
    // the undelivered job has no repair.
    EXPECT_EQ(m.maintenanceView().Pending.size(), c.service ? 0u : 2u);
    EXPECT_EQ(w.changes, 1);
  }
}

TEST(MaintenanceRules, TheServiceRetriesAfterSixHoursAndThirtyMinutes) {
  World w;
  w.service = true;
  auto off = queue("Off", "10.0.0.8");
  off.Offline = true;
  w.queues = {off};
  Maintenance m(w.options());
  w.fixErr = NewError("spooler says no");
  // Moves the clock, runs one round and returns the total of repairs tried so far, so an unchanged
  // number means the round held back.
  auto at = [&](const char* hhmm) {
    w.clock.Set(timeutil::ParseRFC3339(std::string("2026-12-15T") + hhmm + ":00Z").value());
    m.Tick(Background());
    return w.fixes.size();
  };
  EXPECT_EQ(at("10:00"), 1u);
  EXPECT_EQ(at("10:10"), 1u);
  EXPECT_EQ(at("15:50"), 1u);
  // The wait set at 10:00 ends at exactly 16:00, and a time equal to now no longer holds the
  // repair back.
  EXPECT_EQ(at("16:00"), 2u);
  w.fixErr = {};
  EXPECT_EQ(at("16:10"), 2u);  // the failure of 16:00 holds it to 22:00
  // This success replaces the six-hour wait with 30 minutes, so 22:10 and 22:20 stay quiet and
  // 22:30 repairs again.
  EXPECT_EQ(at("22:00"), 3u);  // repaired; it comes back
  EXPECT_EQ(at("22:10"), 3u);
  EXPECT_EQ(at("22:20"), 3u);
  EXPECT_EQ(at("22:30"), 4u);
  auto h = m.history();
  // Only the successes of 22:00 and 22:30 are recorded; the failed tries of 10:00 and 16:00 leave
  // no trace in the history.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(h[0].Auto);
  EXPECT_EQ(h[0].Type, "queue_offline");
}

TEST(MaintenanceRules, ThePersonRunsSnoozesAndSeesTheView) {
#ifdef _WIN32
  GTEST_SKIP() << "the elevated helper of this test is a POSIX shell script";
#endif
  World w;
  auto off = queue("Off", "10.0.0.8");
  off.Offline = true;
  off.Status = "128";
  auto wsd = queue("Wsd");
  wsd.WSD = true;
  wsd.Port = "WSD-1";
  wsd.Offline = true;
  w.wsd["Wsd"] = "10.0.0.20";
  // Ok shows a healthy network row, and LocalUsb, with no host and no offer, must not appear in
  // the view.
  w.queues = {wsd, off, queue("Ok", "10.0.0.30"), queue("LocalUsb")};
  Maintenance m(w.options());
  m.Tick(Background());
  MaintenanceView v = m.maintenanceView();
  // Offers come out in key order, so queue_offline:Off precedes wsd_port:Wsd although the queues
  // were read the other way round.
  ASSERT_EQ(v.Pending.size(), 2u);
  EXPECT_EQ(
      json::DumpCompact(v.Pending[0].ToJson()),
      R"({"key":"queue_offline:Off","type":"queue_offline","queue":"Off","detail":"La cola «Off» está )"
      R"(marcada «sin conexión» (estado 128). Se vuelve a poner en línea.","admin":true,"state":"waiting"})");
  EXPECT_EQ(v.ScannedAt, kStart);
  std::vector<std::string> rows;
  for (const auto& q : v.Queues) rows.push_back(json::DumpCompact(q.ToJson()));
  EXPECT_THAT(rows,
              ElementsAre(R"({"name":"Off","host":"10.0.0.8","state":"attention","problem":"queue_offline"})",
                          R"({"name":"Ok","host":"10.0.0.30","state":"ok"})",
                          R"({"name":"Wsd","state":"attention","problem":"wsd_port"})"));

  // Run through the elevated helper: a real child of the Linux elevation
  // hook that writes its result file.
  const std::filesystem::path helper = w.dir.path / "helper.sh";
  {
    std::ofstream out(helper);
    // The script copies its third argument, the file with the spec, to where the test can read it,
    // and writes a success to its fifth, the result file.
    out << "#!/bin/sh\ncp \"$3\" \"" << (w.dir.path / "spec-seen.json").string()
        << "\"\nprintf '{\"ok\":true}' > \"$5\"\n";
  }
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  Maintenance::Options o = w.options();
  o.Elevate = print::Elevator(helper);
  // A second state over the same folder, clock and outbox, because options are fixed at
  // construction and the first one had no elevation hook.
  Maintenance person(o);
  person.Tick(Background());
  w.outbox.ClearGone({});  // nothing was sent: the unsent findings of gone conditions go
  // An unknown key is refused before any helper starts.
  EXPECT_EQ(person.RunPendingFix(Background(), "nope").Text(), kNotPendingText);
  EXPECT_FALSE(person.RunPendingFix(Background(), "wsd_port:Wsd"));
  auto seen = fsutil::ReadFile(w.dir.path / "spec-seen.json");
  ASSERT_TRUE(seen);
  EXPECT_EQ(json::Parse(*seen).value(),
            json::Parse(R"({"action":"wsd_to_tcp","queue":"Wsd","host":"10.0.0.20"})").value());
  // A successful repair asks for another round. No loop is running here, so the kick is still
  // there to be taken.
  EXPECT_TRUE(person.kick().TryTake());
  v = person.maintenanceView();
  EXPECT_EQ(v.Pending.size(), 1u);
  EXPECT_EQ(v.FixedThisWeek, 1);
  ASSERT_EQ(v.Recent.size(), 1u);
  EXPECT_FALSE(v.Recent[0].Auto);
  auto file = json::Parse(fsutil::ReadFile(w.dir.path / kHistoryFile).value()).value();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["type"], "wsd_port");
  EXPECT_EQ(file[0]["auto"], false);
  // The newest finding is the repair's own report, marked as done by the person.
  const api::Finding done = w.outbox.Queued().back();
  EXPECT_EQ(done.Key, "wsd_port:Wsd");
  EXPECT_EQ(done.Evidence.at("by"), "person");
  EXPECT_EQ(done.Action->Status, "done");
  // Without this the next rounds would find the WSD port again and offer a second repair beside
  // the one under test.
  w.queues.erase(w.queues.begin());  // the queue is on TCP/IP now

  // A failing run stays listed as failed and tells the Tarnel; a declined prompt too.
  ::setenv("TARNEL_ELEVATE", "declined", 1);
  // The variable makes the elevation hook answer as if the prompt had been declined; it is removed
  // right after, so that later runs are unaffected.
  Error e = person.RunPendingFix(Background(), "queue_offline:Off");
  ::unsetenv("TARNEL_ELEVATE");
  EXPECT_TRUE(Is(e, print::ErrAdminDeclined));
  v = person.maintenanceView();
  ASSERT_EQ(v.Pending.size(), 1u);
  EXPECT_EQ(v.Pending[0].State, "failed");
  EXPECT_EQ(w.outbox.Queued().back().Action->Status, "failed");

  // Snoozed: gone from the panel, and the next 24 hours say nothing of it.
  person.SnoozeFix("queue_offline:Off");
  EXPECT_TRUE(person.maintenanceView().Pending.empty());
  // One hour short of the 24, the round finds the queue still offline and must stay silent about
  // it.
  w.clock.Advance(23h);
  person.Tick(Background());
  EXPECT_TRUE(person.maintenanceView().Pending.empty());
  for (const api::Finding& f : w.outbox.Queued()) {
    if (f.Key == "queue_offline:Off") {
      EXPECT_EQ(f.Action->Status, "failed");  // still the earlier one
    }
  }
  // Now exactly 24 hours have passed, which ends the snooze.
  w.clock.Advance(1h);
  person.Tick(Background());
  v = person.maintenanceView();
  ASSERT_EQ(v.Pending.size(), 1u);
  // The offer is new, not the failed one from before, because snoozing had erased the old entry
  // with its error.
  EXPECT_EQ(v.Pending[0].State, "waiting");

  // A new process reads the history back.
  Maintenance later(o);
  // The same folder gives back the one successful repair; the declined run was never recorded.
  EXPECT_EQ(later.history().size(), 1u);
}

TEST(MaintenanceRules, TheHistoryKeepsTheLastHundred) {
  World w;
  Maintenance m(w.options());
  // One more than the limit, a minute apart from Q0 at 10:00 to Q100 at 11:40, so Q0 is the record
  // that has to go.
  for (int i = 0; i < 101; ++i)
    m.recordFix(kStart + std::chrono::minutes(i), "job_stuck", "Q" + std::to_string(i), true);
  auto file = json::Parse(fsutil::ReadFile(w.dir.path / kHistoryFile).value()).value();
  ASSERT_EQ(file.size(), 100u);
  EXPECT_EQ(file[0]["queue"], "Q1");
  // At 12:00 all the records lie in the past and well within the week.
  w.clock.Set(kStart + 2h);
  MaintenanceView v = m.maintenanceView();
  // The weekly count is taken before the list is cut to five, and the list runs from the newest,
  // Q100, down to Q96.
  EXPECT_EQ(v.FixedThisWeek, 100);
  ASSERT_EQ(v.Recent.size(), 5u);
  EXPECT_EQ(v.Recent[0].Queue, "Q100");
  EXPECT_EQ(v.Recent[4].Queue, "Q96");
  // An unreadable file counts as no history and is kept aside.
  ASSERT_FALSE(fsutil::WriteFileAtomic(w.dir.path / kHistoryFile, "[{"));
  Maintenance fresh(w.options());
  // The constructor reads nothing; this call loads the file and sets it aside, so it has to come
  // before the folder is counted.
  EXPECT_TRUE(fresh.history().empty());
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(w.dir.path))
    if (e.path().filename().string().starts_with("maintenance-history.json.damaged-")) ++aside;
  EXPECT_EQ(aside, 1);
}

TEST(MaintenanceRules, ASecondRunWhileOneRuns) {
  World w;
  auto off = queue("Off", "10.0.0.8");
  off.Offline = true;
  w.queues = {off};
  Maintenance::Options o = w.options();
  std::promise<void> started;
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Announces that the repair has begun and then holds it there. The promise can be set only once,
  // so a second entry would throw instead of passing unnoticed.
  o.Elevated = [&](const Context&, const print::FixSpec&) {
    started.set_value();
    gate.wait();
    return Error{};
  };
  Maintenance m(o);
  m.Tick(Background());
  std::thread first([&] { EXPECT_FALSE(m.RunPendingFix(Background(), "queue_offline:Off")); });
  // Waiting for the repair to begin guarantees that the offer is already marked as running when
  // the second call arrives.
  started.get_future().wait();
  // This returns at once only because the repair runs without holding mu_; otherwise the call
  // would block and the gate would never open.
  EXPECT_EQ(m.RunPendingFix(Background(), "queue_offline:Off").Text(), kFixRunningText);
  release.set_value();
  first.join();
  // The finished repair removed its offer, so a late second request finds nothing to run.
  EXPECT_EQ(m.RunPendingFix(Background(), "queue_offline:Off").Text(), kNotPendingText);
}

TEST(MaintenanceLoop, AServiceHereLeavesTheHandlingToIt) {
  World w;
  w.serviceHere = true;
  auto off = queue("Off", "10.0.0.8");
  off.Offline = true;
  w.queues = {off};
  Maintenance m(w.options());
  m.Tick(Background());
  // The offline queue would normally be offered and reported; with a service here, only the scan
  // time and the change signal show that the round took place.
  EXPECT_TRUE(w.outbox.Queued().empty());
  EXPECT_TRUE(m.maintenanceView().Pending.empty());
  EXPECT_EQ(m.maintenanceView().ScannedAt, kStart);
  EXPECT_TRUE(m.maintenanceView().ServiceHere);
  EXPECT_EQ(w.changes, 1);

  // A failed read changes nothing.
  Maintenance::Options o = w.options();
  o.Queues = [](const Context&) -> Result<std::vector<print::QueueHealth>> {
    return Fail(NewError("no spooler"));
  };
  Maintenance failing(o);
  failing.Tick(Background());
  // A failed read leaves the scan time at its zero value, as if no round had run.
  EXPECT_EQ(failing.maintenanceView().ScannedAt, SysTime{});
}

TEST(MaintenanceLoop, FirstRoundAfterTheDelayOrAKick) {
  World w;
  Maintenance::Options o = w.options();
  // Atomic because the loop counts on its own thread while the test reads.
  std::atomic<int> rounds{0};
  o.Queues = [&](const Context&) -> Result<std::vector<print::QueueHealth>> {
    ++rounds;
    return std::vector<print::QueueHealth>{};
  };
  // Long enough that the look before it ends comes within it on a loaded
  // machine.
  o.FirstDelay = 2s;
  o.Every = 1h;
  {
    Maintenance m(o);
    auto [ctx, cancel] = WithCancel(Background());
    auto started = std::chrono::steady_clock::now();
    // The thread keeps its own copy of the context, which the test ends through cancel.
    std::thread t([&, c = ctx] { m.Run(c); });
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rounds, 0);
    EXPECT_TRUE(tarnel::testing::eventually([&] { return rounds > 0; }));
    // Measured on the steady clock, since the loop waits in real time; the fake clock never moves
    // in this test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(rounds, 1);
    cancel();
    // The loop uses m, so its thread has to end before m leaves the scope.
    t.join();
  }
  o.FirstDelay = 1h;
  rounds = 0;
  Maintenance m(o);
  auto [ctx, cancel] = WithCancel(Background());
  // Sent before the loop starts and still honoured: with a first delay of an hour, only a kick can
  // bring a round in time.
  m.CheckQueuesNow();
  m.CheckQueuesNow();  // collapses into the first
  std::thread t([&, c = ctx] { m.Run(c); });
  EXPECT_TRUE(tarnel::testing::eventually([&] { return rounds > 0; }));
  // Leaves time for a wrongly kept second kick to show itself as another round.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rounds, 1);
  cancel();
  t.join();
}

TEST(HeldJobs, TheListAnnouncementsAndAsking) {
  World w;
  auto q = queue("Sala", "10.0.0.5");
  q.Undelivered = {stuck(7, kStart - 3h), stuck(8, kStart - 3h)};
  // Jobs and their owners are matched by id. The session user is ana, so job 7 belongs to her
  // despite the domain and the capital, and job 8 does not.
  q.Jobs = {{.ID = 7, .Document = "Factura.pdf", .User = "DOMINIO\\Ana"}, {.ID = 8, .User = "pedro"}};
  auto pdf = queue("Microsoft Print to PDF");
  pdf.Port = "PORTPROMPT:";
  pdf.Undelivered = {stuck(9)};
  // This job and the remote one below are also ana's, so only the kind of queue can keep them from
  // being announced.
  pdf.Jobs = {{.ID = 9, .User = "ana"}};
  auto remote = queue("\\\\srv\\Sala", "10.0.0.5");
  remote.Remote = true;
  remote.Undelivered = {stuck(10)};
  remote.Jobs = {{.ID = 10, .User = "ana"}};
  Maintenance m(w.options());
  m.updateHeld({q, pdf, remote});
  // Of four held jobs, just number 7 passes both the user and the queue test.
  ASSERT_EQ(w.announced.size(), 1u);
  EXPECT_EQ(json::DumpCompact(w.announced[0].ToJson()),
            R"({"key":"Sala#7","queue":"Sala","label":"Sala","job_id":7,"document":"Factura.pdf",)"
            R"("submitted":"2026-12-15T07:00:00Z","ask":false})");
  // The job dates from 07:00, so 21 hours after 10:00 it has waited exactly 24 hours and the
  // question is due.
  w.clock.Advance(21h);
  m.updateHeld({q});
  // A job already announced stays silent on later scans.
  EXPECT_EQ(w.announced.size(), 1u);
  EXPECT_TRUE(m.maintenanceView().Held.at(0).Ask);
  // Choosing to keep trying starts a new 24-hour wait from this moment: 23 hours later there is no
  // question, and one more hour brings it back.
  m.KeepTrying("Sala#7");
  EXPECT_FALSE(m.maintenanceView().Held.at(0).Ask);
  w.clock.Advance(23h);
  m.updateHeld({q});
  EXPECT_FALSE(m.maintenanceView().Held.at(0).Ask);
  w.clock.Advance(1h);
  m.updateHeld({q});
  EXPECT_TRUE(m.maintenanceView().Held.at(0).Ask);

  // Gone and back: announced again, asked about from scratch.
  m.updateHeld({});
  EXPECT_TRUE(m.maintenanceView().Held.empty());
  m.updateHeld({q});
  // The empty scan also forgot that the job had been announced, so its return counts as new.
  EXPECT_EQ(w.announced.size(), 2u);

  // The service keeps no list.
  World sw;
  // Set before options() is called, because the flag is copied there.
  sw.service = true;
  Maintenance svc(sw.options());
  svc.updateHeld({q});
  EXPECT_TRUE(sw.announced.empty());
  EXPECT_TRUE(svc.maintenanceView().Held.empty());
}

TEST(HeldJobs, Cancelling) {
  World w;
  auto q = queue("Sala", "10.0.0.5");
  q.Undelivered = {stuck(7)};
  // A user written with an @ domain counts as ana too; otherwise there would be no held job to
  // cancel.
  q.Jobs = {{.ID = 7, .User = "ana@dominio.local"}};
  Maintenance m(w.options());
  m.updateHeld({q});
  // A key that is not in the list is refused without the printing system being asked, as the empty
  // record below confirms.
  EXPECT_EQ(m.CancelHeldJob(Background(), "Sala#99").Text(), kNotHeldText);
  EXPECT_TRUE(w.cancelled.empty());

  w.cancelErr = NewError("access denied");
  EXPECT_EQ(m.CancelHeldJob(Background(), "Sala#7"), w.cancelErr);
  m.updateHeld({q});  // the failure stays visible across scans
  auto held = m.maintenanceView().Held;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].State, "failed");
  EXPECT_EQ(held[0].Error, "access denied");
  // A failed cancel changes nothing in the queue, so no extra round is requested.
  EXPECT_FALSE(m.kick().TryTake());

  w.cancelErr = {};
  EXPECT_FALSE(m.CancelHeldJob(Background(), "Sala#7"));
  // The job leaves the list as soon as the cancel succeeds, without waiting for the next scan.
  EXPECT_TRUE(m.maintenanceView().Held.empty());
  EXPECT_TRUE(m.kick().TryTake());
  // Both attempts reached the queue: a failed one does not bar another.
  EXPECT_THAT(w.cancelled, ElementsAre(std::pair{std::string("Sala"), int64_t(7)},
                                       std::pair{std::string("Sala"), int64_t(7)}));
  auto f = w.outbox.Queued();
  ASSERT_EQ(f.size(), 1u);  // the later report replaced the failed one
  EXPECT_EQ(
      json::DumpCompact(api::ToJson(f[0])),
      R"({"key":"job_undelivered:Sala","type":"job_undelivered","queue":"Sala","severity":"warning",)"
      R"("evidence":{"by":"person","jobs":[{"id":7,"submitted":"2026-12-15T09:00:00Z"}],"queue":"Sala"},)"
      R"("action":{"kind":"cancel_job","status":"done"},"observed_at":"2026-12-15T10:00:00Z"})");
}

TEST(HeldJobs, SameUser) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Covers the prefix up to the last backslash, the suffix from the @, outer spaces and case. A
  // lone backslash and @x both reduce to nothing, and two empty names are not the same person.
  const Case cases[] = {{"DOMINIO\\Ana", "ana", true},
                        {"ana@dominio.local", "ana", true},
                        {" A\\B\\Ana ", "ANA", true},
                        {"", "", false},
                        {"\\", "@x", false},
                        {"pedro", "ana", false},
                        // names outside ASCII, as the wide API gives them
                        {"EQUIPO\\José", "JOSÉ", true},
                        {"Łukasz@dominio", "łukasz", true},
                        {"Jose", "José", false}};
  for (const Case& c : cases) EXPECT_EQ(sameUser(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(MaintenanceState, WhichQueuesAreAnalysable) {
  auto pdf_named_net = queue("Oficina", "10.0.0.5");
  // A driver name with PDF in it does not rule out a queue that has a network host, unlike the
  // local PDF queue below.
  pdf_named_net.Driver = "PDF Writer Driver";
  auto pdf = queue("Microsoft Print to PDF");
  pdf.Port = "PORTPROMPT:";
  auto remote = queue("\\\\srv\\Sala");
  remote.Remote = true;
  EXPECT_TRUE(analysable(queue("Sala", "10.0.0.5")));
  EXPECT_TRUE(analysable(pdf_named_net));
  EXPECT_FALSE(analysable(pdf));
  EXPECT_FALSE(analysable(remote));
  EXPECT_FALSE(analysable(queue("MORVIK Tarnel Local")));
}

TEST(MaintenanceState, ServiceRunsHere) {
  TempDir dir;
  struct Case {
    Duration age;
    bool paired;
    bool want;
  };
  // The ages lie on either side of the 15-minute limit; the third status is fresh but unpaired,
  // and must not count.
  const Case cases[] = {{14min, true, true}, {16min, true, false}, {1min, false, false}};
  for (const Case& c : cases) {
    svcstatus::Status s;
    s.Paired = c.paired;
    s.WrittenAt = kStart - c.age;
    ASSERT_FALSE(svcstatus::Write(dir.path, s));
    EXPECT_EQ(serviceStatusFresh(dir.path, kStart), c.want) << c.age.count();
    FakeClock clock{kStart};
    Maintenance person({.Time = &clock, .StatusDir = dir.path});
    EXPECT_EQ(person.serviceRunsHere(), c.want);
    Maintenance service({.Service = true, .Time = &clock, .StatusDir = dir.path});
    // Even with a fresh paired status in the folder, the service itself does not see another
    // service to give way to.
    EXPECT_FALSE(service.serviceRunsHere());
  }
  std::filesystem::remove(dir.path / svcstatus::kFileName);
  // With the status file gone the answer is no, not an error.
  EXPECT_FALSE(serviceStatusFresh(dir.path, kStart));
}

}  // namespace
}  // namespace tarnel::maint
