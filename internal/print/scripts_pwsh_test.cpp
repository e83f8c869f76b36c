// The print module's scripts as real PowerShell 7 reads and runs them, over
// the stand-in Windows cmdlets of tests/support/pwsh: every script parses,
// names that could end a literal or act as a wildcard reach only their own
// queue, and the answers of the real pipelines read as the agent expects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/print/capabilities.hpp"
#include "internal/print/fixqueue.hpp"
#include "internal/print/install.hpp"
#include "internal/print/powershell.hpp"
#include "internal/print/print_file.hpp"
#include "internal/print/print_log.hpp"
#include "internal/print/queuehealth.hpp"
#include "internal/print/queues.hpp"
#include "internal/print/repoint.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::print {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testpwsh::HostileNames;
using testpwsh::WindowsComputer;

// The default port is the one the repoint test moves queues away from, so a bystander reached by
// mistake would move as well and be noticed.
json::Value printer(const std::string& name, const std::string& port = "IP_10.0.0.5",
                    const std::string& driver = "Gen PCL") {
  return {{"Name", name}, {"DriverName", driver}, {"PortName", port}, {"Location", "Recepción"}};
}

InstallSpec installSpec(const std::string& queue, const std::string& host, const std::string& location = "",
                        const std::string& driver = "") {
  InstallSpec s;
  s.Queue = queue;
  s.Host = host;
  s.Location = location;
  s.Driver = driver;
  return s;
}

// Leaves Protocol out; the LPR branch of the repoint script needs Protocol 2.
json::Value port(const std::string& name, const std::string& host) {
  return {{"Name", name}, {"PrinterHostAddress", host}};
}

// The queues a wildcard or a broken literal would reach instead.
json::Value bystanders() {
  // Read as a pattern, "Sala [2]" matches "Sala 2" and not itself, and "Sala*" matches every name
  // here but the last. The tests put these queues first, so the queue of hostile name i sits at
  // bystanders().size() + i.
  json::Value a = json::Value::array();
  for (const char* n : {"Sala", "Sala 2", "Sala A", "SalaB", "Sala x", "Impresora"}) a.push_back(printer(n));
  return a;
}

// Picks the bystanders out by exact name and keeps their order and all their fields. Compared with
// the list from before, the result shows a bystander that was changed as well as one that was
// removed.
json::Value onlyBystanders(const json::Value& printers) {
  json::Value out = json::Value::array();
  std::vector<std::string> names;
  for (const auto& b : bystanders()) names.push_back(b["Name"]);
  for (const auto& p : printers) {
    if (std::find(names.begin(), names.end(), p["Name"].get<std::string>()) != names.end()) out.push_back(p);
  }
  return out;
}

// Names with a line break are left out here, since the install test expects check() to accept each
// name it uses; the other tests take the full list.
std::vector<std::string> installable() {
  std::vector<std::string> out;
  for (const std::string& n : HostileNames()) {
    if (n.find('\n') == std::string::npos) out.push_back(n);
  }
  return out;
}

// Several scripts in one run of PowerShell, each answering on its own.
PsResult runAll(const std::vector<std::string>& scripts) {
  // One process for all of them saves starting PowerShell for each name. They share that process,
  // so a script that exits also ends those after it; callers count the OK lines to know that each
  // one got to its end.
  return ps(Background(), strutil::Join(scripts, "\n"));
}

size_t oks(const PsResult& r) {
  size_t n = 0;
  // Trimming takes off the carriage return of a Windows line end. The rest must be exactly OK:
  // "OK", "SKIP", "OK" on three lines count as 2.
  for (const std::string& l : strutil::Split(r.Out, "\n")) n += strutil::TrimSpace(l) == "OK";
  return n;
}

// Nothing is run here, only parsed, so this test can cover every action with every name without a
// computer set up for it.
TEST(ScriptsParse, EveryScriptTheModuleBuildsParses) {
  TARNEL_NEED_PWSH();
  // The print log's cursor is tried at both ends of the unsigned 64-bit range, 0 and 2^64 - 1,
  // since the number is written into the script as text.
  std::vector<std::string> scripts = {queuesScript(),    portsScript(),
                                      jobsScript(),      wsdDevicesScript(),
                                      spoolerScript(),   driversScript(),
                                      enumerateScript(), capabilityScript(),
                                      printLogScript(0), printLogScript(18446744073709551615ull)};
  for (const std::string& name : HostileNames()) {
    // Two shapes of install: one with neither driver nor location and an IPv6 host, and one with
    // the hostile text as queue, location and driver at once, so each of those literals is tried.
    InstallSpec driverless = installSpec(name, "fe80::1");
    InstallSpec full = installSpec(name, "10.0.0.5", name, name);
    full.Options = {{"duplex", "long"}, {"colour", false}, {"Staple", "Top"}};
    scripts.push_back(windowsInstallScript(driverless));
    scripts.push_back(windowsInstallScript(full));
    // Every action gets the same full request, including fields that it may not use.
    for (const char* action : {"online", "resume", "remove", "clear_jobs", "wsd_to_tcp", "start_spooler"}) {
      Result<std::string> s =
          fixScript({.Action = action, .Queue = name, .Host = "10.0.0.9", .JobIDs = {3, 4}});
      // Has to stop the test: the next line reads the script out of the result.
      ASSERT_TRUE(s) << action;
      scripts.push_back(*s);
    }
    scripts.push_back(cancelJobScript(name, 7));
    // The new address is a host name here, so the port's name is built from letters as well as
    // digits.
    scripts.push_back(windowsRepointScript(name, "10.0.0.5", "printer.lan"));
    scripts.push_back(portHostScript(name));
    scripts.push_back(printToScript("C:\\Users\\Jos\u00e9\\" + name + ".pdf", name));
  }
  // As they are run: behind the prefix that sets the output's encoding.
  for (std::string& s : scripts) s = std::string(kUtf8Prefix) + s;
  std::vector<std::string> errors = testpwsh::ParseErrors(scripts);
  // The loop below pairs errors with scripts by index, so the counts must agree first.
  ASSERT_EQ(errors.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(errors[i], "") << scripts[i];
}

TEST(InstallPwsh, EveryHostileNameReachesOnlyItsOwnQueue) {
  TARNEL_NEED_PWSH();
  // "Gen PCL" is already installed while "Gen PS" is only in the driver store, so the second round
  // also has to add a driver.
  WindowsComputer pc({{"printers", bystanders()},
                      {"ports", {port("IP_10.0.0.5", "10.0.0.5")}},
                      {"drivers", {{{"Name", "Gen PCL"}}}},
                      {"driver_store", {"Gen PCL", "Gen PS"}}});
  const json::Value before = pc.State()["printers"];
  std::vector<std::string> names = installable();
  // An ASSERT in a lambda leaves the lambda and not the test, so the checks after both rounds
  // still run when one round fails.
  auto install = [&](const std::string& driver, const std::string& location) {
    std::vector<std::string> scripts;
    for (const std::string& n : names) {
      InstallSpec s = installSpec(n, "10.0.0.5", location, driver);
      s.Options = {{"duplex", "long"}, {"colour", false}};
      // Checked before the script is built, so a name that the spec refuses is reported by itself
      // and not as a PowerShell error.
      EXPECT_FALSE(s.check()) << n;
      scripts.push_back(windowsInstallScript(s));
    }
    PsResult r = runAll(scripts);
    ASSERT_FALSE(r.Failure) << r.Text();
    EXPECT_EQ(oks(r), names.size()) << r.Text();
  };
  // Made, then made again over the queues that now exist.
  install("Gen PCL", "Planta 1");
  // Driver and location both differ from the first round, so the values checked below can only
  // come from updating a queue that was already there.
  install("Gen PS", "Planta 2");

  json::Value after = pc.State()["printers"];
  EXPECT_EQ(onlyBystanders(after), before);
  // A second install must not add a second queue, so there is exactly one more for each name. New
  // queues are appended: with six bystanders, names[0] is at index 6.
  ASSERT_EQ(after.size(), before.size() + names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const json::Value& q = after[before.size() + i];
    EXPECT_EQ(q["Name"], names[i]);
    EXPECT_EQ(q["DriverName"], "Gen PS") << names[i];
    EXPECT_EQ(q["PortName"], "IP_10.0.0.5") << names[i];
    EXPECT_EQ(q["Location"], "Planta 2") << names[i];
    EXPECT_EQ(q["Config"]["DuplexingMode"], "TwoSidedLongEdge") << names[i];
    EXPECT_EQ(q["Config"]["Color"], false) << names[i];
  }
  // The final state would not show a change that was made and then undone, so the log is checked
  // too. Drivers and ports are skipped because their targets are not queue names.
  for (const auto& change : pc.Log()) {
    const std::string target = change["target"];
    if (change["cmd"] == "Add-PrinterDriver" || change["cmd"] == "Add-PrinterPort") continue;
    EXPECT_NE(std::find(names.begin(), names.end(), target), names.end()) << change.dump();
  }
}

TEST(InstallPwsh, AQueueNamedLikeAPatternIsInstalledItselfAndReportsItsFailure) {
  TARNEL_NEED_PWSH();
  json::Value printers = bystanders();
  // As a pattern this name would pick the bystander "Sala 2". It goes in last, so after.back()
  // below is this queue, and it starts on another port than the one the install asks for.
  printers.push_back(printer("Sala [2]", "IP_10.0.0.7"));
  WindowsComputer pc({{"printers", printers},
                      {"ports", {port("IP_10.0.0.5", "10.0.0.5"), port("IP_10.0.0.7", "10.0.0.7")}},
                      {"drivers", {{{"Name", "Gen PCL"}}}}});
  InstallSpec s = installSpec("Sala [2]", "10.0.0.9", "Planta 3", "Gen PCL");
  s.Options = {{"duplex", "short"}};
  Error e = InstallPrinter(Background(), s);
  ASSERT_FALSE(e) << e.Text();
  json::Value after = pc.State()["printers"];
  EXPECT_EQ(onlyBystanders(after), bystanders());
  EXPECT_EQ(after.back()["PortName"], "IP_10.0.0.9");
  EXPECT_EQ(after.back()["Location"], "Planta 3");
  EXPECT_EQ(after.back()["Config"]["DuplexingMode"], "TwoSidedShortEdge");

  // Without administrator rights the install fails and says why.
  json::Value state = pc.State();
  // Only Set-Printer is refused, so the script gets through its reading and fails at the change
  // itself.
  state["deny"] = {"Set-Printer"};
  pc.SetState(state);
  e = InstallPrinter(Background(), s);
  // The error names the queue and the exit status first, then gives the cmdlet's own message.
  EXPECT_THAT(e.Text(), ::testing::StartsWith("print: installing Sala [2]: exit status 1: "));
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("Access was denied to the specified resource."));
  // The refused run leaves every queue as the first install left it.
  EXPECT_EQ(pc.State()["printers"], after);
}

TEST(FixQueuePwsh, EveryRepairOfAHostileNameReachesOnlyItsQueue) {
  TARNEL_NEED_PWSH();
  json::Value printers = bystanders();
  // The bystanders hold a job 3 as well, the number cleared further down on the hostile queues, so
  // a script that went by job number alone would be caught.
  for (auto& p : printers) p["Jobs"] = {{{"Id", 3}, {"JobStatus", "Error"}}};
  for (const std::string& n : HostileNames()) {
    json::Value p = printer(n, "WSD-1234");
    // Each queue starts with something for every repair to undo: offline for "online", status 8
    // for "resume", a WSD port for "wsd_to_tcp", and job 7 for the cancel script.
    p["WorkOffline"] = true;
    p["ExtendedPrinterStatus"] = 8;
    p["Jobs"] = {{{"Id", 3}, {"JobStatus", "Error"}},
                 {{"Id", 4}, {"JobStatus", "Paused"}},
                 {{"Id", 7}, {"JobStatus", "Normal"}}};
    printers.push_back(p);
  }
  WindowsComputer pc({{"printers", printers},
                      {"ports", {port("IP_10.0.0.5", "10.0.0.5"), port("WSD-1234", "")}},
                      {"services", {{{"Name", "Spooler"}, {"Status", "Running"}}}}});
  std::vector<std::string> scripts;
  for (const std::string& n : HostileNames()) {
    // The four repairs run one after the other on each queue, so each of them also has to leave
    // the work of those before it alone.
    for (const char* action : {"online", "resume", "wsd_to_tcp"})
      scripts.push_back(*fixScript({.Action = action, .Queue = n, .Host = "10.0.0.9"}));
    scripts.push_back(cancelJobScript(n, 7));
  }
  PsResult r = runAll(scripts);
  ASSERT_FALSE(r.Failure) << r.Text();
  EXPECT_EQ(oks(r), scripts.size()) << r.Text();
  json::Value after = pc.State()["printers"];
  EXPECT_EQ(onlyBystanders(after), onlyBystanders(printers));
  for (size_t i = 0; i < HostileNames().size(); ++i) {
    const json::Value& q = after[bystanders().size() + i];
    EXPECT_EQ(q["WorkOffline"], false) << q["Name"];
    EXPECT_EQ(q["ExtendedPrinterStatus"], 2) << q["Name"];
    EXPECT_EQ(q["PortName"], "IP_10.0.0.9") << q["Name"];
    // Of jobs 3, 4 and 7 only 7 was cancelled; 3 and 4 stay for the clearing below.
    EXPECT_EQ(q["Jobs"].size(), 2u) << q["Name"];
  }

  // Clearing jobs waits for them to go: a few names, then every queue removed.
  scripts.clear();
  for (const char* n : {"Sala [2]", "Sala*", "Sala 'A'"})
    scripts.push_back(*fixScript({.Action = "clear_jobs", .Queue = n, .JobIDs = {3, 4}}));
  // Removal comes after the clearing, since the clearing has to find its queue first. It takes in
  // the three queues just cleared.
  for (const std::string& n : HostileNames()) scripts.push_back(*fixScript({.Action = "remove", .Queue = n}));
  r = runAll(scripts);
  ASSERT_FALSE(r.Failure) << r.Text();
  EXPECT_EQ(oks(r), scripts.size()) << r.Text();
  // The whole list is compared: no hostile queue is left, and each bystander still has its job 3.
  EXPECT_EQ(pc.State()["printers"], onlyBystanders(printers));
  for (const auto& change : pc.Log()) {
    // This target is a port, not a queue.
    if (change["cmd"] == "Add-PrinterPort") continue;
    const std::string target = change["target"];
    EXPECT_NE(std::find(HostileNames().begin(), HostileNames().end(), target), HostileNames().end())
        << change.dump();
  }
}

TEST(FixQueuePwsh, AJobThatStaysIsClearedByTheSpoolersRestartOrReported) {
  TARNEL_NEED_PWSH();
  json::Value q = printer("Planta [2]");
  q["Jobs"] = {{{"Id", 3}, {"JobStatus", "Error"}, {"Sticky", "restart"}}};
  json::Value stuck = printer("Planta 2");
  stuck["Jobs"] = {{{"Id", 5}, {"JobStatus", "Error"}, {"Sticky", "always"}}};
  WindowsComputer pc({{"printers", {q, stuck}}, {"services", {{{"Name", "Spooler"}}}}});
  EXPECT_FALSE(FixQueue(Background(), {.Action = "clear_jobs", .Queue = "Planta [2]", .JobIDs = {3}}));
  // The job went with the spooler's restart, so the repair counts as done.
  EXPECT_TRUE(pc.State()["printers"][0]["Jobs"].empty());
  Error e = FixQueue(Background(), {.Action = "clear_jobs", .Queue = "Planta 2", .JobIDs = {5}});
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("the jobs are still there after the spooler restart"));
  // A name that picks no queue is an error, never a quiet success.
  e = FixQueue(Background(), {.Action = "remove", .Queue = "Planta*"});
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("no queue has that exact name"));
  EXPECT_EQ(pc.Printers(), (std::vector<std::string>{"Planta [2]", "Planta 2"}));
  // Without administrator rights: the error says so.
  json::Value state = pc.State();
  // With every cmdlet refused, the message has to be recognised and turned into ErrNeedsAdmin,
  // which callers can test for.
  state["deny"] = {"*"};
  pc.SetState(state);
  e = FixQueue(Background(), {.Action = "remove", .Queue = "Planta 2"});
  EXPECT_TRUE(Is(e, ErrNeedsAdmin)) << e.Text();
}

TEST(RepointPwsh, HostileNamesMoveOnlyTheirQueueAndAMovedQueueIsLeftAlone) {
  TARNEL_NEED_PWSH();
  json::Value printers = bystanders();
  for (const std::string& n : HostileNames()) printers.push_back(printer(n));
  printers.push_back(printer("Lpr [1]", "LPR_10.0.0.5"));
  // Already on another address than the one the caller believes, as when someone else moved it in
  // the meantime.
  printers.push_back(printer("Moved", "IP_10.0.0.8"));
  // Protocol 2 marks an LPR port: its address is in LprHostAddress and it has a queue name of its
  // own, which the new port must keep.
  json::Value lpr = {{"Name", "LPR_10.0.0.5"},
                     {"Protocol", 2},
                     {"LprHostAddress", "10.0.0.5"},
                     {"LprQueueName", "lp1"},
                     {"PortNumber", 515}};
  WindowsComputer pc({{"printers", printers},
                      {"ports", {port("IP_10.0.0.5", "10.0.0.5"), port("IP_10.0.0.8", "10.0.0.8"), lpr}}});
  std::vector<std::string> scripts;
  for (const std::string& n : HostileNames())
    scripts.push_back(windowsRepointScript(n, "10.0.0.5", "10.0.0.9"));
  PsResult r = runAll(scripts);
  ASSERT_FALSE(r.Failure) << r.Text();
  // The script's SKIP also exits, which would end the joined run, so a full count shows that no
  // queue was skipped.
  EXPECT_EQ(oks(r), scripts.size()) << r.Text();
  json::Value after = pc.State()["printers"];
  EXPECT_EQ(onlyBystanders(after), bystanders());
  for (size_t i = 0; i < HostileNames().size(); ++i)
    EXPECT_EQ(after[bystanders().size() + i]["PortName"], "IP_10.0.0.9") << HostileNames()[i];

  // These two go through Repoint, each in a run of its own, which also checks how OK and SKIP are
  // read.
  EXPECT_FALSE(Repoint("Lpr [1]", "10.0.0.5", "10.0.0.10"));
  EXPECT_TRUE(Is(Repoint("Moved", "10.0.0.5", "10.0.0.10"), ErrQueueMoved));
  json::Value ports = pc.State()["ports"];
  // A new port is appended, so the last one is the one just made. It is still an LPR port, with
  // the new address and the old queue name "lp1".
  EXPECT_EQ(ports.back()["Name"], "IP_10.0.0.10");
  EXPECT_EQ(ports.back()["LprHostAddress"], "10.0.0.10");
  EXPECT_EQ(ports.back()["LprQueueName"], "lp1");
  // "Moved" is the last queue and keeps the port it had.
  EXPECT_EQ(pc.State()["printers"].back()["PortName"], "IP_10.0.0.8");
}

TEST(PrintFilePwsh, ThePortHostOfEachHostileNameIsItsOwn) {
  TARNEL_NEED_PWSH();
  json::Value printers = bystanders(), ports = {port("IP_10.0.0.5", "10.0.0.5")};
  std::vector<std::string> scripts, want;
  for (size_t i = 0; i < HostileNames().size(); ++i) {
    std::string host = "10.0.1." + std::to_string(i + 1);
    printers.push_back(printer(HostileNames()[i], "IP_" + host));
    ports.push_back(port("IP_" + host, host));
    scripts.push_back(portHostScript(HostileNames()[i]));
    want.push_back(host);
  }
  // No queue has this name, so nothing is added to want: the script must print no address and must
  // not fail the run.
  scripts.push_back(portHostScript("Nadie*"));
  WindowsComputer pc({{"printers", printers}, {"ports", ports}});
  PsResult r = runAll(scripts);
  ASSERT_FALSE(r.Failure) << r.Text();
  std::vector<std::string> got;
  // The whole text is trimmed first, or the last line end would give an empty extra entry; each
  // line is then trimmed of its carriage return.
  for (const std::string& l : strutil::Split(std::string(strutil::TrimSpace(r.Out)), "\n"))
    got.emplace_back(strutil::TrimSpace(l));
  EXPECT_THAT(got, ElementsAreArray(want));

  // PrintTo hands the file and the queue over as they are.
  scripts.clear();
  for (const std::string& n : HostileNames()) scripts.push_back(printToScript("/tmp/" + n + ".pdf", n));
  r = runAll(scripts);
  ASSERT_FALSE(r.Failure) << r.Text();
  json::Value started = pc.State()["processes"];
  ASSERT_EQ(started.size(), HostileNames().size());
  for (size_t i = 0; i < HostileNames().size(); ++i) {
    EXPECT_EQ(started[i]["FilePath"], "/tmp/" + HostileNames()[i] + ".pdf");
    EXPECT_EQ(started[i]["Verb"], "PrintTo");
    // Start-Process joins its arguments with spaces and adds no quotes, so the script has to put
    // them around the queue's name or "Sala 2" would arrive as two arguments.
    EXPECT_EQ(started[i]["ArgumentList"], json::Value::array({"\"" + HostileNames()[i] + "\""}));
  }
}

json::Value job(int id, const std::string& status, SysTime at, const std::string& doc = "",
                const std::string& user = "") {
  // The time is written in UTC, so a job's age does not depend on the zone of the machine that
  // runs the test.
  return {{"Id", id},
          {"JobStatus", status},
          {"SubmittedTime", timeutil::FormatRFC3339Nano(at, timeutil::Zone::UTC)},
          {"DocumentName", doc},
          {"UserName", user}};
}

TEST(QueueHealthPwsh, TheRealAnswersOfManyOneAndNoQueues) {
  TARNEL_NEED_PWSH();
  // Two hours and one minute lie on either side of the age at which a job counts as stuck.
  SysTime old = Now() - 2h, fresh = Now() - 1min;
  json::Value stuck = printer("Planta [2]", "IP_10.0.0.7");
  stuck["WorkOffline"] = true;
  // Jobs 3 and 5 are both in error and differ in age, so only the age can keep 5 out of StuckJobs.
  stuck["Jobs"] = {job(3, "Error, Printing", old, "nómina.pdf", "José"), job(4, "Paused, Restarting", old),
                   job(5, "Error", fresh)};
  json::Value paused = printer("Planta 2", "WSD-77", "Microsoft IPP Class Driver");
  // The two status fields say different things about one queue, paused in the first and offline in
  // the second, and both must be reported.
  paused["ExtendedPrinterStatus"] = 8;
  paused["PrinterStatus"] = 7;
  json::Value remote = printer("\\\\srv\\Color", "IP_10.0.0.5");
  remote["Network"] = true;
  WindowsComputer pc({{"printers", {stuck, paused, remote}},
                      {"ports",
                       {port("IP_10.0.0.7", " 10.0.0.7 "),
                        port("IP_10.0.0.5", "10.0.0.5"),
                        {{"Name", "WSD-77"}, {"Description", "WSD Port"}, {"PortMonitor", "WSD Port"}}}},
                      {"drivers", {{{"Name", "Gen PCL"}, {"DriverVersion", 1688849860329472ull}}}},
                      {"services", {{{"Name", "Spooler"}, {"Status", "Running"}}}}});
  Result<std::vector<QueueHealth>> qs = QueueHealths(Background());
  ASSERT_TRUE(qs) << qs.error().Text();
  ASSERT_EQ(qs->size(), 3u);
  const QueueHealth& a = (*qs)[1];  // sorted by name: "Planta 2", "Planta [2]", "\\srv\Color"
  EXPECT_EQ(a.Name, "Planta [2]");
  EXPECT_EQ(a.Host, "10.0.0.7");
  EXPECT_TRUE(a.Offline);
  ASSERT_EQ(a.Jobs.size(), 3u);
  EXPECT_EQ(a.Jobs[0].Document, "nómina.pdf");
  EXPECT_EQ(a.Jobs[0].User, "José");
  EXPECT_EQ(a.Jobs[0].Status, "Error, Printing");
  // Windows' job states have no "retrying": such a job is held, not undelivered.
  ASSERT_EQ(a.StuckJobs.size(), 2u);
  // Job 3 is an old error and job 4 an old held one; job 5 is a minute old and left out.
  EXPECT_EQ(a.StuckJobs[0].ID, 3);
  EXPECT_EQ(a.StuckJobs[1].ID, 4);
  EXPECT_EQ(a.StuckJobs[1].Status, "Paused, Restarting");
  EXPECT_TRUE(a.Undelivered.empty());
  const QueueHealth& b = (*qs)[0];
  EXPECT_EQ(b.Name, "Planta 2");
  EXPECT_TRUE(b.Paused);
  EXPECT_TRUE(b.Offline);  // status 7
  EXPECT_TRUE(b.IPPClass);
  // The port is a WSD port, but with the IPP class driver the queue is reported as IPPClass and
  // not as WSD.
  EXPECT_FALSE(b.WSD);
  EXPECT_TRUE(b.Jobs.empty());  // the jobs of "Planta [2]" are not its own
  EXPECT_TRUE((*qs)[2].Remote);

  Result<bool> spooler = SpoolerRunning(Background());
  ASSERT_TRUE(spooler) << spooler.error().Text();
  EXPECT_TRUE(*spooler);
  // The answer is keyed by the queue's name, so "Planta [2]" must get its own driver and not that
  // of "Planta 2".
  auto drivers = QueueDrivers(Background(), *qs);
  EXPECT_EQ(drivers["Planta [2]"], (DriverInfo{.Name = "Gen PCL", .Version = "6.0.1.0"}));

  // One queue: PowerShell writes an object, not a list.
  pc.SetState({{"printers", {printer("Sola")}}, {"ports", {port("IP_10.0.0.5", "10.0.0.5")}}});
  qs = QueueHealths(Background());
  ASSERT_TRUE(qs) << qs.error().Text();
  ASSERT_EQ(qs->size(), 1u);
  EXPECT_EQ((*qs)[0].Host, "10.0.0.5");
  // None: PowerShell writes nothing at all.
  pc.SetState({{"services", {{{"Name", "Spooler"}, {"Status", "Stopped"}}}}});
  qs = QueueHealths(Background());
  ASSERT_TRUE(qs) << qs.error().Text();
  // No queues is a valid answer, not an error, and so is a stopped spooler below: false is told
  // apart from a failed reading.
  EXPECT_TRUE(qs->empty());
  spooler = SpoolerRunning(Background());
  ASSERT_TRUE(spooler);
  EXPECT_FALSE(*spooler);
}

TEST(QueueHealthPwsh, AWsdDeviceCountsOnlyUnderTheQueuesOwnName) {
  TARNEL_NEED_PWSH();
  // The first device lists an IPv6 address before its IPv4 one and the second has a single value
  // instead of a list; both forms must be read. The third has the right name but is a USB device.
  WindowsComputer pc({{"pnp",
                       {{{"InstanceId", "SWD\\DAFWSDPROVIDER\\UUID:1"},
                         {"FriendlyName", "Planta [2]"},
                         {"Properties", {{"DEVPKEY_PNPX_IpAddress", {"fe80::1", "10.0.0.7"}}}}},
                        {{"InstanceId", "SWD\\DAFWSDPROVIDER\\UUID:2"},
                         {"FriendlyName", "Planta 2"},
                         {"Properties", {{"DEVPKEY_PNPX_IpAddress", "10.0.0.8"}}}},
                        {{"InstanceId", "USB\\VID_1"}, {"FriendlyName", "Planta [2]"}}}}});
  // The IPv4 address is chosen although it comes second. Taken as a pattern, the name would match
  // the other device and give 10.0.0.8.
  EXPECT_EQ(WSDHost(Background(), "Planta [2]", ""), "10.0.0.7");
  EXPECT_EQ(WSDHost(Background(), "Planta 2", ""), "10.0.0.8");
  // The start of a device's name is not enough, and finding none gives an empty host.
  EXPECT_EQ(WSDHost(Background(), "Planta", ""), "");
}

json::Value event(uint64_t record, int id, const std::string& user, const std::string& printer, int pages) {
  // The properties are read by position: counting from 0, the user is 2, the printer 4 and the
  // pages 7. All of them are text, the page count too.
  return {{"Id", id},
          {"RecordId", record},
          {"TimeCreated", "2026-03-04T05:06:07Z"},
          {"Properties", {"1", "doc", user, "PC", printer, "IP_10.0.0.5", "1024", std::to_string(pages)}}};
}

TEST(PrintLogPwsh, EventsAfterTheCursorOldestFirstAndAClearedLogReadAgain) {
  TARNEL_NEED_PWSH();
  const std::string log = "Microsoft-Windows-PrintService/Operational";
  // The records are stored as 12, 10, 11, so the order of the answer cannot come from the store.
  // Number 11 has another event id and is not a printed document.
  WindowsComputer pc({{"events",
                       {{log,
                         {event(12, 307, "José", "Sala [2]", 3), event(10, 307, "ana", "Sala", 1),
                          event(11, 800, "x", "y", 0)}}}}});
  auto entries = ReadPrintLog(Background(), 0);
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  // The ID joins the event id and the record number, and the older record 10 comes first.
  EXPECT_EQ((*entries)[0].ID, "307-10");
  EXPECT_EQ((*entries)[1].User, "José");
  EXPECT_EQ((*entries)[1].Printer, "Sala [2]");
  EXPECT_EQ((*entries)[1].Pages, 3);
  EXPECT_EQ(timeutil::FormatRFC3339Nano((*entries)[1].At, timeutil::Zone::UTC), "2026-03-04T05:06:07Z");
  // One event after the cursor: still a list.
  entries = ReadPrintLog(Background(), 10);
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  // The cursor itself is not read again: after 10, only 12 is left, as record 11 is not a print
  // event.
  EXPECT_EQ((*entries)[0].Record, 12u);
  // None after it.
  entries = ReadPrintLog(Background(), 12);
  ASSERT_TRUE(entries) << entries.error().Text();
  EXPECT_TRUE(entries->empty());
  // A cursor past the newest record: the log was cleared, read from the start.
  entries = ReadPrintLog(Background(), 500);
  ASSERT_TRUE(entries) << entries.error().Text();
  // 500 is past the newest record, 12, so both entries come back as they did with cursor 0;
  // otherwise new prints would stay unread until the numbers passed 500.
  EXPECT_EQ(entries->size(), 2u);
}

}  // namespace
}  // namespace tarnel::print
