// The printing analysis over scenarios of the computer and its printers, the
// person's fixes (through the service or here) and help requests.
#include "internal/maint/analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/maint/maint_testing.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::kNow;
using testpwsh::WindowsComputer;

// Each pair brings its own leading space, so count=1 and queue=Sala give " count=1 queue=Sala" and
// an empty map gives nothing. The pairs come in the map's order, and the expected texts list their
// keys alphabetically.
std::string params(const ParamMap& p) {
  std::string out;
  for (const auto& [k, v] : p) out += " " + k + "=" + v;
  return out;
}

// Reads as id, status, code and parameters, as in "queue ok queue_ok count=1 queue=Sala". The
// problems are left out because the tests compare them separately.
std::string summary(const AnalysisCheck& c) {
  return c.ID + " " + c.Status + " " + c.Code + params(c.Params);
}

// Reads as code, type, kind, key and parameters. In "job_blocked job_stuck fix job_stuck:Sala" the
// code is job_blocked and the type job_stuck: the key is built on the type there, but on the code
// in "job_waiting job_undelivered info job_waiting:Sala".
std::string summary(const AnalysisProblem& p) {
  return p.Code + " " + p.Type + " " + p.Kind + " " + p.Key + params(p.Params);
}

// What the computer and its network show in one scenario.
struct AnalysisWorld {
  std::vector<print::QueueHealth> queues;
  // Makes the queue read fail, which is a different case from an empty list of queues.
  bool unreadable = false;
  std::optional<bool> spooler = true;  // none: the probe fails
  std::set<std::string> answering;     // addresses that take print jobs
  // Keyed by address; an address without an entry fails its read as if nothing answered SNMP.
  std::map<std::string, api::FleetReading> readings;
  // Keyed by address; an address without an entry gives an empty Seen and no error, so nothing was
  // seen there.
  std::map<std::string, netdiag::Seen> neighbours;
  std::vector<api::Repoint> repoints;
  std::vector<std::string> reads;  // addresses read over SNMP, in order
  std::mutex mu;                   // a replaced run may still read beside the next
};

// The healthy queue the tests start from. Its host is the address they put in answering and
// readings, so those have to change together.
print::QueueHealth sala() {
  return {.Name = "Sala", .Host = "10.0.0.5", .Port = "IP_10.0.0.5", .Driver = "Kyocera TASKalfa"};
}

// The serial appears as "ser1" in the keys of a moved printer. The single supply is black toner at
// the given percentage, which the printer check shows as toner=40 for reading(40).
api::FleetReading reading(int black) {
  api::FleetReading r;
  r.Serial = "SER-1";
  api::FleetSupply toner;
  toner.Kind = "toner";
  toner.Colour = "black";
  toner.Percent = black;
  r.Supplies.push_back(toner);
  return r;
}

api::FleetAlert alert(const std::string& group, const std::string& name, const std::string& description) {
  api::FleetAlert a;
  a.Group = group;
  a.Name = name;
  a.Description = description;
  return a;
}

// A maintenance state and an analysis over a world.
struct Rig {
  // The callbacks hold the world by reference, so it must outlive the rig, and a change made to it
  // later is seen by the next call. Elevated runs print::FixQueue directly in the test process.
  // serviceHere decides what the state answers about the service being on this computer.
  explicit Rig(AnalysisWorld& w, bool serviceHere = false)
      : outbox({.Time = &clock}),
        state(
            {.Time = &clock,
             .Findings = &outbox,
             .Queues = [&w](const Context&) -> Result<std::vector<print::QueueHealth>> {
               if (w.unreadable) return Fail(NewError("no queues"));
               return w.queues;
             },
             .Elevated = [](const Context& ctx, const print::FixSpec& s) { return print::FixQueue(ctx, s); },
             .Reach = [&w](const Context&, const std::string& h) { return w.answering.contains(h); },
             .ServiceHere = [serviceHere] { return serviceHere; }}),
        analysis(options(w)) {}

  // Kept apart from the constructor so that a test can take these options, replace a callback and
  // build a second Analysis over the same clock, outbox and state.
  Analysis::Options options(AnalysisWorld& w) {
    return {.Time = &clock,
            .Findings = &outbox,
            .State = &state,
            .Repoints = [&w] { return w.repoints; },
            .Spooler = [&w](const Context&) -> Result<bool> {
              // No value means the probe itself failed; false means that it worked and found the
              // spooler stopped.
              if (!w.spooler) return Fail(NewError("no spooler answer"));
              return *w.spooler;
            },
            .Read = [&w](const Context&, const std::string& h,
                         const fleet::Settings&) -> Result<api::FleetReading> {
              std::lock_guard lock(w.mu);
              // Noted before the lookup, so reads that fail are counted as well.
              w.reads.push_back(h);
              auto it = w.readings.find(h);
              if (it == w.readings.end()) return Fail(NewError("no SNMP answer"));
              return it->second;
            },
            .Neighbour = [&w](const Context&, const std::string& a) -> Result<netdiag::Seen> {
              auto it = w.neighbours.find(a);
              return it == w.neighbours.end() ? netdiag::Seen{} : it->second;
            },
            .Poll = 5ms};
  }

  // Picks the findings of one type from what the outbox holds queued, in the outbox's order.
  std::vector<api::Finding> findings(const std::string& type) {
    std::vector<api::Finding> out;
    for (api::Finding& f : outbox.Queued())
      if (f.Type == type) out.push_back(std::move(f));
    return out;
  }

  // The order of these four members matters: the outbox points to the clock, the state to both,
  // and the analysis to all three. Members are built in this order and destroyed in reverse, so
  // none outlives what it points to.
  FakeClock clock{kNow};
  Outbox outbox;
  Maintenance state;
  Analysis analysis;
};

// One row of the table: setup changes a healthy world, and the three lists hold what examine and
// analysisLines must then give. Lists left out are expected to be empty, so a row without problems
// also states that there are none.
struct Scenario {
  std::string name{};
  std::function<void(AnalysisWorld&)> setup{};
  std::string target = "Sala";
  // When false, a silent printer raises no problem: its row expects "network ok network_ok" and
  // "printer info printer_ok", where a thorough run would give a network warning and
  // printer_unreachable.
  bool thorough = true;
  std::vector<std::string> checks{};
  std::vector<std::string> problems{};
  std::vector<std::string> lines{};
};

// Checks one examine call per row in four ways: the state of the checks, their problems, the
// Spanish lines, and the order in which progress was told.
TEST(Analysis, ScenariosGiveTheirChecksProblemsAndLines) {
  const std::vector<Scenario> table = {
      {.name = "spooler stopped",
       .setup = [](AnalysisWorld& w) { w.spooler = false; },
       .checks = {"spooler warn spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents ok documents_ok", "network ok network_ok host=10.0.0.5",
                  "printer ok printer_ok toner=40"},
       .problems = {"spooler_stopped spooler_stopped fix spooler_stopped"},
       .lines = {"El servicio de impresión del equipo estaba parado"}},
      {.name = "queue offline",
       .setup = [](AnalysisWorld& w) { w.queues[0].Offline = true; },
       .checks = {"spooler ok spooler_ok", "queue warn queue_ok count=1 queue=Sala",
                  "documents ok documents_ok", "network ok network_ok host=10.0.0.5",
                  "printer ok printer_ok toner=40"},
       .problems = {"queue_offline queue_offline fix queue_offline:Sala queue=Sala"},
       .lines = {"«Sala» estaba sin conexión"}},
      {.name = "a stuck document and one waiting",
       .setup =
           [](AnalysisWorld& w) {
             // The failed job is blocked and can be fixed, while the one sent 5 minutes ago is
             // just waiting, with minutes=5. The third, 119 seconds old, is one second short of
             // two minutes and is not counted, so count stays 1.
             w.queues[0].Jobs = {
                 {.ID = 7, .Status = "Error, Printing", .Document = "informe.pdf", .Submitted = kNow - 30min},
                 {.ID = 8, .Status = "Spooling", .Document = "carta.docx", .Submitted = kNow - 5min},
                 {.ID = 9, .Status = "Spooling", .Document = "nuevo", .Submitted = kNow - 119s}};
           },
       .checks = {"spooler ok spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents warn documents_ok", "network ok network_ok host=10.0.0.5",
                  "printer ok printer_ok toner=40"},
       .problems =
           {"job_blocked job_stuck fix job_stuck:Sala count=1 doc=informe.pdf queue=Sala",
            "job_waiting job_undelivered info job_waiting:Sala count=1 doc=carta.docx minutes=5 queue=Sala"},
       .lines = {"Un trabajo bloqueaba «Sala»", "1 trabajo(s) esperando en «Sala» desde hace 5 min"}},
      {.name = "held jobs of a silent printer only wait",
       .setup =
           [](AnalysisWorld& w) {
             // The same failed job as in the row before, but the printer does not take jobs now.
             // It turns from a job_blocked with a fix into a job_waiting for information, and the
             // silent printer is left to a person.
             w.answering.clear();
             w.queues[0].Jobs = {
                 {.ID = 7, .Status = "Error", .Document = "informe.pdf", .Submitted = kNow - 30min}};
           },
       .checks = {"spooler ok spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents warn documents_ok", "network warn network_ok host=10.0.0.5",
                  "printer info printer_unreachable"},
       .problems =
           {"job_waiting job_undelivered info job_waiting:Sala count=1 doc=informe.pdf minutes=30 queue=Sala",
            "net_no_answer printer_off person net:Sala host=10.0.0.5 ip=10.0.0.5 queue=Sala"},
       .lines = {"1 trabajo(s) esperando en «Sala» desde hace 30 min", "«Sala» no contesta en 10.0.0.5"}},
      {.name = "printer silent but its MAC seen",
       .setup =
           [](AnalysisWorld& w) {
             // With no SNMP reading but a MAC seen at the address, something is there that does
             // not answer as a printer. That makes it an ip_conflict for the technician, and the
             // MAC goes into the line.
             w.answering.clear();
             w.readings.clear();
             w.neighbours["10.0.0.5"] = {.MAC = "00:11:22:33:44:55"};
           },
       .checks = {"spooler ok spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents ok documents_ok", "network warn network_ok host=10.0.0.5",
                  "printer info printer_unreachable"},
       .problems = {"net_other_device ip_conflict technician net:Sala host=10.0.0.5 ip=10.0.0.5 "
                    "mac=00:11:22:33:44:55 queue=Sala"},
       .lines = {"En 10.0.0.5 contesta otro aparato (00:11:22:33:44:55)"}},
      {.name = "a printer answering SNMP but not jobs",
       .setup =
           [](AnalysisWorld& w) {
             // On the network this differs from the row with the held jobs just in Reachable being
             // true. That turns net_no_answer for a person into net_ports_closed for the
             // technician.
             w.answering.clear();
             w.neighbours["10.0.0.5"] = {.MAC = "", .Reachable = true};
           },
       .checks = {"spooler ok spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents ok documents_ok", "network warn network_ok host=10.0.0.5",
                  "printer info printer_unreachable"},
       .problems = {"net_ports_closed printer_off technician net:Sala host=10.0.0.5 ip=10.0.0.5 queue=Sala"},
       .lines = {"En 10.0.0.5 hay una impresora que no acepta trabajos"}},
      {.name = "silent printer, not thorough",
       .setup = [](AnalysisWorld& w) { w.answering.clear(); },
       .thorough = false,
       .checks = {"spooler ok spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents ok documents_ok", "network ok network_ok host=10.0.0.5",
                  "printer info printer_ok"}},
      {.name = "serial found at another address",
       .setup =
           [](AnalysisWorld& w) {
             w.answering.clear();
             w.repoints = {{.Queue = "Sala", .From = "10.0.0.5", .To = "10.0.0.9", .Serial = "SER-1"},
                           {.Queue = "Sala", .From = "10.0.0.4", .To = "10.0.0.8", .Serial = "X"}};
           },
       .checks = {"spooler ok spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents ok documents_ok", "network warn network_ok host=10.0.0.5",
                  "printer info printer_unreachable"},
       .problems =
           {"printer_moved printer_moved fix printer_moved:ser1:Sala from=10.0.0.5 queue=Sala to=10.0.0.9"},
       .lines = {"«Sala» apuntaba a 10.0.0.5; la impresora está en 10.0.0.9"}},
      {.name = "printer alerts: a jam and no black toner",
       .setup =
           [](AnalysisWorld& w) {
             // Four signs speak of toner: 0 percent, the almost empty alert, low_toner and
             // no_toner. They must end as a single toner_empty with its colour, without a
             // toner_low beside it. The jam's description loses its outer spaces on the way to
             // where=Bandeja 2.
             api::FleetReading& r = w.readings["10.0.0.5"];
             r.Supplies[0].Percent = 0;
             r.Alerts = {alert("mediaPath", "jam", " Bandeja 2 "), alert("marker", "toner_almost_empty", "")};
             r.Errors = {"low_toner", "no_toner"};
           },
       .checks = {"spooler ok spooler_ok", "queue ok queue_ok count=1 queue=Sala",
                  "documents ok documents_ok", "network ok network_ok host=10.0.0.5",
                  "printer warn printer_ok toner=0"},
       .problems = {"jam printer_state person printer:jam:Sala queue=Sala where=Bandeja 2",
                    "toner_empty printer_state person printer:toner_empty:Sala colour=black queue=Sala"},
       .lines = {"Atasco de papel (Bandeja 2)", "Sin tóner negro"}},
      {.name = "a target that names no queue",
       .setup = [](AnalysisWorld&) {},
       .target = "Otra",
       .checks = {"spooler ok spooler_ok", "queue info no_printers count=0", "documents ok documents_ok",
                  "network info network_no_address", "printer info printer_unreachable"}},
      {.name = "queues unreadable, spooler probe failing",
       .setup =
           [](AnalysisWorld& w) {
             // Neither failure becomes a problem. The failed probe leaves the spooler check at ok,
             // since it does not show that the spooler stopped, and the unread queues give
             // queues_unread, not the no_printers of an empty selection.
             w.unreadable = true;
             w.spooler.reset();
           },
       .checks = {"spooler ok spooler_ok", "queue info queues_unread", "documents ok documents_ok",
                  "network info network_no_address", "printer info printer_unreachable"}},
  };
  for (const Scenario& s : table) {
    SCOPED_TRACE(s.name);
    AnalysisWorld w;
    w.queues = {sala()};
    w.answering = {"10.0.0.5"};
    w.readings["10.0.0.5"] = reading(40);
    // Runs after the healthy defaults, so a row states just what differs. Rows that leave the
    // reading alone therefore expect toner=40.
    s.setup(w);
    Rig rig(w);
    std::vector<std::pair<int, std::string>> progress;
    std::vector<AnalysisCheck> checks =
        rig.analysis.examine(Background(), s.target, s.thorough,
                             [&](int i, const AnalysisCheck& c) { progress.emplace_back(i, c.ID); });
    std::vector<std::string> got, problems;
    for (const AnalysisCheck& c : checks) {
      got.push_back(summary(c));
      // Joins the problems of all checks in check order, which is also the order of the lines.
      for (const AnalysisProblem& p : c.Problems) problems.push_back(summary(p));
    }
    EXPECT_EQ(got, s.checks);
    EXPECT_EQ(problems, s.problems);
    EXPECT_EQ(analysisLines(checks), s.lines);
    EXPECT_THAT(progress,
                ElementsAre(std::pair{0, "spooler"}, std::pair{1, "queue"}, std::pair{2, "documents"},
                            std::pair{3, "network"}, std::pair{4, "printer"}));
  }
}

// Looks at the Fix inside the problems, which the summaries of the table above do not show.
TEST(Analysis, RepairOrdersCarryWhatTheRepairNeeds) {
  AnalysisWorld w;
  w.queues = {sala()};
  w.answering = {"10.0.0.5"};
  // Two held jobs in one queue give one problem whose fix lists both IDs, 7 and 12, so a single
  // repair clears them.
  w.queues[0].Jobs = {{.ID = 7, .Status = "Error"}, {.ID = 12, .Status = "Blocked"}};
  // The old address still takes jobs in this world, and the move is reported all the same: a
  // repoint does not need the old address to be silent.
  w.repoints = {{.Queue = "Sala", .From = "10.0.0.5", .To = "10.0.0.9", .Serial = "SER-1"}};
  Rig rig(w);
  // An empty target takes in every queue that can be analysed, and a null callback is allowed when
  // no one follows the progress.
  std::vector<AnalysisCheck> checks = rig.analysis.examine(Background(), "", true, nullptr);
  ASSERT_EQ(checks[2].Problems.size(), 1u);
  EXPECT_EQ(checks[2].Problems[0].Fix,
            (print::FixSpec{.Action = "clear_jobs", .Queue = "Sala", .JobIDs = {7, 12}}));
  ASSERT_EQ(checks[3].Problems.size(), 1u);
  EXPECT_EQ(checks[3].Problems[0].Fix,
            (print::FixSpec{.Action = "repoint", .Queue = "Sala", .From = "10.0.0.5", .To = "10.0.0.9"}));
  // The serial travels with the problem because the repair compares it with the printer at the new
  // address before changing the port.
  EXPECT_EQ(checks[3].Problems[0].Serial, "SER-1");
}

TEST(Analysis, TwoQueuesOnOnePrinterReadItOnce) {
  AnalysisWorld w;
  print::QueueHealth other = sala();
  other.Name = "recepción";
  other.Driver = "Kyocera ECOSYS";
  // The third queue prints to a file and has no host. It is missing from count=2 and from the
  // targets offered below.
  w.queues = {sala(),
              other,
              {.Name = "Microsoft Print to PDF", .Port = "PORTPROMPT:", .Driver = "Microsoft Print To PDF"}};
  w.answering = {"10.0.0.5"};
  w.readings["10.0.0.5"] = reading(55);
  Rig rig(w);
  std::vector<AnalysisCheck> checks = rig.analysis.examine(Background(), "", true, nullptr);
  EXPECT_EQ(summary(checks[1]), "queue ok queue_ok count=2");
  EXPECT_EQ(summary(checks[3]), "network ok network_ok");
  EXPECT_EQ(summary(checks[4]), "printer ok printer_ok toner=55");
  EXPECT_THAT(w.reads, ElementsAre("10.0.0.5"));
  // Shows that the sort ignores case: by plain byte values "Sala" would come first, as S is 0x53
  // and r is 0x72.
  EXPECT_THAT(rig.analysis.AnalysisTargets(Background()),
              ElementsAre(AnalysisTarget{"recepción", "recepción"}, AnalysisTarget{"Sala", "Sala"}));
}

TEST(Analysis, ProblemLines) {
  struct Case {
    std::string code;
    ParamMap params;
    std::string line;
  };
  // Covers the optional parts and the fallbacks of problemLine: a colour it knows, one it does not
  // and none; minutes of "0" against no minutes; a missing mac or where; and an unknown code,
  // which comes back unchanged.
  const std::vector<Case> cases = {
      {"toner_low", {{"colour", "magenta"}}, "Queda poco tóner magenta"},
      {"toner_low", {{"colour", "purple"}}, "Queda poco tóner"},
      {"toner_low", {}, "Queda poco tóner"},
      {"job_waiting",
       {{"count", "2"}, {"queue", "Sala"}, {"minutes", "0"}},
       "2 trabajo(s) esperando en «Sala» desde hace 0 min"},
      {"job_waiting", {{"count", "2"}, {"queue", "Sala"}}, "2 trabajo(s) esperando en «Sala»"},
      {"net_unresolved",
       {{"host", "impresora.local"}},
       "No se encuentra el nombre impresora.local en la red"},
      {"net_other_device", {{"ip", "10.0.0.5"}}, "En 10.0.0.5 contesta otro aparato"},
      {"duplicate_queue", {{"queue", "Sala (Copia 1)"}}, "«Sala (Copia 1)» está instalada dos veces"},
      {"no_paper", {}, "Sin papel"},
      {"something_new", {}, "something_new"},
  };
  for (const Case& c : cases) EXPECT_EQ(problemLine({.Code = c.code, .Params = c.params}), c.line) << c.code;

  AnalysisCheck many{.ID = "printer"};
  // One problem more than the limit, so 13 must give 12 lines.
  for (int i = 0; i < 13; ++i) many.Problems.push_back({.Code = "jam"});
  EXPECT_EQ(analysisLines({many}).size(), 12u);
}

// ---- runs, fixes and help ---------------------------------------------------

TEST(Analysis, ARunIsShownCheckByCheckAndReported) {
  AnalysisWorld w;
  w.queues = {sala()};
  w.queues[0].Offline = true;
  w.answering = {"10.0.0.5"};
  Rig rig(w);
  // Before any run the checks are null in the JSON, not an empty list.
  EXPECT_EQ(rig.analysis.analysisView().ToJson()["checks"], nullptr);
  rig.analysis.StartAnalysis("Sala");
  // The run works in the background; without this the view could still say running and the outbox
  // could lack the report.
  rig.analysis.Wait();
  AnalysisView v = rig.analysis.analysisView();
  EXPECT_EQ(v.State, "done");
  // The time comes from the fake clock, which does not move on its own, so it can be compared
  // exactly.
  EXPECT_EQ(v.At, kNow);
  std::vector<api::Finding> runs = rig.findings("analysis");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Key, "analysis:Sala");
  // The report carries the Spanish lines, not the codes or the keys.
  EXPECT_EQ(runs[0].Evidence["problems"], json::Value::array({"«Sala» estaba sin conexión"}));

  rig.analysis.ResetAnalysis();
  EXPECT_EQ(rig.analysis.analysisView().State, "idle");
  // The reset clears the checks, so a key that was valid a moment ago no longer names a problem.
  EXPECT_EQ(rig.analysis.ResolveProblem(Background(), "queue_offline:Sala").Text(), kNotInAnalysisText);
}

// The first run is held inside its spooler probe while a second starts, so the replacement happens
// at a known point and not by luck of timing.
TEST(Analysis, ANewRunReplacesTheOneUnderWay) {
  AnalysisWorld w;
  w.queues = {sala()};
  w.answering = {"10.0.0.5"};
  Rig rig(w);
  // Declared before the analysis that refers to it, so it is still alive while that analysis is
  // being destroyed. It is atomic because the test thread reads it while the runs add to it.
  std::atomic<int> probes{0};
  Analysis analysis([&] {
    Analysis::Options o = rig.options(w);
    // The first run's probe holds until that run is cancelled.
    o.Spooler = [&](const Context& ctx) -> Result<bool> {
      // The first call alone waits on its context, which the second StartAnalysis cancels. The old
      // run then goes on with a good answer, so what keeps it out of the view is its sequence
      // number.
      if (probes++ == 0) ctx.Wait();
      return true;
    };
    return o;
  }());
  analysis.StartAnalysis("Sala");
  while (probes < 1) std::this_thread::sleep_for(1ms);
  // Reached once the first run is inside its probe; starting earlier could cancel that run before
  // it had probed at all.
  analysis.StartAnalysis("");
  analysis.Wait();
  // Both runs reached their probe, so the single report below is not due to the first one having
  // failed to start.
  EXPECT_EQ(probes, 2);
  AnalysisView v = analysis.analysisView();
  EXPECT_EQ(v.State, "done");
  EXPECT_EQ(v.Target, "");
  std::vector<api::Finding> runs = rig.findings("analysis");
  // The replaced run ends without a report; the one left has the key for an empty target, "todas".
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Key, "analysis:todas");
}

TEST(Analysis, ResolveProblemHereRepairsRecordsAndKicks) {
  TARNEL_NEED_PWSH();
  // The computer the repair script acts on is apart from the world the analysis reads. Its second
  // printer has a name that begins with the first one's, and both are offline, so a repair that
  // matched names loosely would change the two.
  WindowsComputer pc({{"printers",
                       {{{"Name", "Sala"}, {"PortName", "IP_10.0.0.5"}, {"WorkOffline", true}},
                        {{"Name", "Sala 2"}, {"PortName", "IP_10.0.0.6"}, {"WorkOffline", true}}}}});
  AnalysisWorld w;
  w.queues = {sala()};
  w.queues[0].Offline = true;
  w.answering = {"10.0.0.5"};
  Rig rig(w);
  rig.analysis.StartAnalysis("Sala");
  rig.analysis.Wait();
  (void)rig.state.kick().TryTake();  // a kick left from before does not count

  // The key is well formed but this run did not find that problem, so it is refused before
  // anything is repaired.
  EXPECT_EQ(rig.analysis.ResolveProblem(Background(), "job_waiting:Sala").Text(), kNotInAnalysisText);
  // An Error that tests false means success, here and in the other tests.
  ASSERT_FALSE(rig.analysis.ResolveProblem(Background(), "queue_offline:Sala"));
  // Sala alone is back online on the computer; its namesake is left offline.
  EXPECT_EQ(pc.Log(), json::Value::parse(
                          R"([{"cmd":"Set-CimInstance","target":"Sala","with":{"WorkOffline":false}}])"));
  EXPECT_EQ(pc.State()["printers"][0]["WorkOffline"], false);
  EXPECT_EQ(pc.State()["printers"][1]["WorkOffline"], true);
  // The repair is recorded once in the history, and as not automatic because a person asked for
  // it.
  ASSERT_EQ(rig.state.history().size(), 1u);
  EXPECT_EQ(rig.state.history()[0].Type, "queue_offline");
  EXPECT_FALSE(rig.state.history()[0].Auto);
  // The test took any earlier kick before the repair, so this one comes from the repair.
  EXPECT_TRUE(rig.state.kick().TryTake());
  std::vector<api::Finding> fixes = rig.findings("queue_offline");
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].Action->Kind, "online");
  EXPECT_EQ(fixes[0].Action->Status, "done");
  rig.analysis.Wait();  // the new run the fix started
  EXPECT_EQ(rig.analysis.analysisView().State, "done");
}

// A waiting job has the kind info and no repair. The request is refused at once, and the problem's
// State stays empty because no attempt was begun.
TEST(Analysis, ResolveProblemLeavesWhatTheComputerCannotFix) {
  AnalysisWorld w;
  w.queues = {sala()};
  w.queues[0].Jobs = {{.ID = 8, .Status = "Spooling", .Submitted = kNow - 5min}};
  w.answering = {"10.0.0.5"};
  Rig rig(w);
  rig.analysis.StartAnalysis("");
  rig.analysis.Wait();
  EXPECT_EQ(rig.analysis.ResolveProblem(Background(), "job_waiting:Sala").Text(), kNotFixableText);
  EXPECT_EQ(rig.analysis.analysisView().Checks[2].Problems[0].State, "");
}

// The printer at the new address answers, but with another serial, so pointing the queue there
// would send its jobs to the wrong device. The repair has to stop before it touches the computer.
TEST(Analysis, AMovedPrinterWithoutItsSerialIsNotRepointed) {
  WindowsComputer pc;
  AnalysisWorld w;
  w.queues = {sala()};
  w.repoints = {{.Queue = "Sala", .From = "10.0.0.5", .To = "10.0.0.9", .Serial = "SER-1"}};
  w.readings["10.0.0.9"] = reading(40);
  w.readings["10.0.0.9"].Serial = "OTHER-2";
  Rig rig(w);
  rig.analysis.StartAnalysis("Sala");
  rig.analysis.Wait();
  Error err = rig.analysis.ResolveProblem(Background(), "printer_moved:ser1:Sala");
  EXPECT_EQ(err.Text(),
            "la impresora no contesta en 10.0.0.9 con su número de serie: no se ha cambiado nada");
  // The computer ran no script and the history has no entry, which is what "no se ha cambiado
  // nada" promises.
  EXPECT_THAT(pc.Scripts(), IsEmpty());
  EXPECT_THAT(rig.state.history(), IsEmpty());
  std::vector<api::Finding> fixes = rig.findings("printer_moved");
  // The failed attempt is still reported, with the new address as its IP since that is where the
  // serial was looked for.
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].Action->Status, "failed");
  EXPECT_EQ(fixes[0].IP, "10.0.0.9");
  // The failure stays on the problem in the view; index 3 is the network check.
  EXPECT_EQ(rig.analysis.analysisView().Checks[3].Problems[0].State, "failed");
}

// The same kind of request as above, but carried out by the service: the analysis asks for the
// repair through the stub and follows its status until it reaches an end.
TEST(Analysis, ResolveProblemThroughTheService) {
  struct Case {
    std::vector<std::string> statuses;
    std::string error;  // empty: done
  };
  // Both done and gone count as success, while failed and expired each give their own text. The
  // pending entries show that a repair not yet finished is asked about again.
  const std::vector<Case> cases = {
      {{"pending", "done"}, ""},
      {{"gone"}, ""},
      {{"pending", "failed"}, std::string(kServiceFailedText)},
      {{"expired"}, std::string(kServiceExpiredText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses.back());
    WindowsComputer pc;
    stub::Tarnel tarnel;
    {
      // The stub's state has its own mutex. The lock ends with this block, before the client makes
      // its first request.
      std::lock_guard lock(tarnel.state().mu);
      stub::FeaturesOf(tarnel).fix_via = "service";
      stub::FeaturesOf(tarnel).fix_statuses = c.statuses;
    }
    api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
    client.MaxAttempts = 1;
    AnalysisWorld w;
    w.queues = {sala()};
    w.queues[0].Paused = true;
    w.answering = {"10.0.0.5"};
    // This makes the state say that the service runs on the computer, which the view then shows as
    // Service being true.
    Rig rig(w, /*serviceHere=*/true);
    // Takes the rig's options and adds the two calls that go to the stub. They hold the client by
    // reference, and it is declared earlier, so it outlives the analysis.
    Analysis analysis([&] {
      Analysis::Options o = rig.options(w);
      o.RequestFix = [&](const Context& ctx, const api::FixRequest& r) {
        return api::RequestFix(ctx, client, r.Key, r.Type, r.Queue);
      };
      o.FixStatus = [&](const Context& ctx, const std::string& uuid) {
        return api::FixStatus(ctx, client, uuid);
      };
      return o;
    }());
    analysis.StartAnalysis("Sala");
    analysis.Wait();
    EXPECT_TRUE(analysis.analysisView().Service);
    Error err = analysis.ResolveProblem(Background(), "queue_paused:Sala");
    // A success has no text to read, so it is compared as an empty string.
    EXPECT_EQ(err ? err.Text() : "", c.error);
    EXPECT_THAT(pc.Scripts(), IsEmpty());  // the service did it, not this process
    {
      std::lock_guard lock(tarnel.state().mu);
      // One request reaches the stub even when the status is asked more than once, and it names
      // the problem by its key.
      ASSERT_EQ(stub::FeaturesOf(tarnel).fixes.size(), 1u);
      EXPECT_EQ(stub::FeaturesOf(tarnel).fixes.begin()->second["key"], "queue_paused:Sala");
    }
    // Lets a run started by the repair finish before the next case begins.
    analysis.Wait();
  }
}

// A request for help needs a finished analysis to describe, takes its lines from the last one, and
// leaves its own time in the view.
TEST(Analysis, HelpGoesWithWhatTheLastRunFound) {
  AnalysisWorld w;
  w.queues = {sala()};
  w.spooler = false;
  w.answering = {"10.0.0.5"};
  Rig rig(w);
  // With no run yet there is nothing to send, so the person is told to analyse first.
  EXPECT_EQ(rig.analysis.AskForHelp().Text(), kAnalyseFirstText);
  rig.analysis.StartAnalysis("");
  rig.analysis.Wait();
  ASSERT_FALSE(rig.analysis.AskForHelp());
  // Moves the clock so that the two requests differ: 90 seconds after a start at 10:00:00 gives
  // the asked_at of 10:01:30, which shows that the second request is the one kept.
  rig.clock.Advance(90s);
  ASSERT_FALSE(rig.analysis.AskForHelp());
  EXPECT_EQ(rig.analysis.analysisView().HelpAt, kNow + 90s);
  std::vector<api::Finding> help = rig.findings("help_requested");
  ASSERT_EQ(help.size(), 1u);  // one unsent version per key: the newest
  EXPECT_EQ(help[0].Key, "help_requested:todas");
  EXPECT_EQ(help[0].Evidence["asked_at"], "2026-12-15T10:01:30Z");
  EXPECT_EQ(help[0].Evidence["problems"],
            json::Value::array({"El servicio de impresión del equipo estaba parado"}));
  rig.analysis.ResetAnalysis();
  // The reset clears the run but not the time of the request, so the window can still show that
  // help was asked for.
  EXPECT_EQ(rig.analysis.analysisView().HelpAt, kNow + 90s);
}

}  // namespace
}  // namespace tarnel::maint
