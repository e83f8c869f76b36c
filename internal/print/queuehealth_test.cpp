// The queue health read from recorded answers at a fixed "now" and through
// real PowerShell over the stand-in Windows cmdlets, and the small
// judgements about queues.
#include "internal/print/queuehealth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/timeutil.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::print {
namespace {

using testpwsh::WindowsComputer;

// A file that can't be opened reads as empty text, so the mistake shows up in the comparison of
// the test that uses it.
std::string fixture(const std::string& name) {
  std::ifstream in(testpwsh::Fixture(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

SysTime at(const char* text) {
  return timeutil::ParseRFC3339(text).value();
}

// Fixed so that the ten-minute limit falls exactly on 11:50:00, the submission time of jobs 12 and
// 13 in the table below.
const SysTime kNow = at("2026-12-15T12:00:00Z");

// QueueHealth has no equality of its own, so whole results are compared as JSON. That also checks
// which keys ToJson leaves out.
json::Ordered asJson(const std::vector<QueueHealth>& qs) {
  json::Ordered a = json::Ordered::array();
  for (const QueueHealth& q : qs) a.push_back(q.ToJson());
  return a;
}

// Expected result at kNow, in byte order of the names, which puts the name starting with a
// backslash after those starting with capital letters. In "Oficina", job 11 is nine minutes old
// and not yet stuck, job 12 is exactly ten and is, job 14 is both held and retrying and appears
// only as stuck, and job 15 is old but merely printing. The paused job of "Sala" has no readable
// time, so it stays out of the stuck list.
const char* kHealthTable = R"json([
 {"name":"Almacén","port":"WSD-5678","driver":"Brother HL-L2350DW","status":"3","wsd":true},
 {"name":"Etiquetas","port":"USB001","driver":"ZDesigner ZD420","status":"3"},
 {"name":"Oficina","host":"10.0.0.5","port":"IP_10.0.0.5","driver":"HP Universal PCL 6","status":"3",
  "stuck_jobs":[{"id":12,"status":"Error","submitted":"2026-12-15T11:50:00Z"},
                {"id":14,"status":"Error, Retrying","submitted":"2026-12-15T11:40:00.1234567Z"}],
  "undelivered":[{"id":13,"status":"Retrying","submitted":"2026-12-15T11:50:00Z"}],
  "jobs":[{"id":11,"status":"Error","document":"factura.pdf","user":"OFICINA\\ana","submitted":"2026-12-15T11:51:00Z"},
          {"id":12,"status":"Error","document":"albaran.pdf","user":"OFICINA\\ana","submitted":"2026-12-15T11:50:00Z"},
          {"id":13,"status":"Retrying","submitted":"2026-12-15T11:50:00Z"},
          {"id":14,"status":"Error, Retrying","document":"x","submitted":"2026-12-15T11:40:00.1234567Z"},
          {"id":15,"status":"Printing","document":"y","submitted":"2026-12-15T10:00:00Z"}]},
 {"name":"Oficina (Copia 2)","host":"10.0.0.9","port":"IP_10.0.0.9","driver":"Gen","offline":true,"status":"3"},
 {"name":"Planta [2]","port":"http://10.0.0.20:631/ipp/print","driver":"Generic","status":"3","ipp_class":true},
 {"name":"Recepción","port":"WSD-1234-abcd","driver":"Microsoft IPP Class Driver","offline":true,"status":"OFFLINE",
  "ipp_class":true},
 {"name":"Sala","host":"10.0.0.7","port":"10.0.0.7","driver":"Kyocera KX","offline":true,"status":"7",
  "jobs":[{"id":3,"status":"Paused","submitted":"0001-01-01T00:00:00Z"}]},
 {"name":"Sala Color","host":"10.0.0.7","port":"IP_10.0.0.7_1","driver":"kyocera kx","status":"3","paused":true},
 {"name":"\\\\srv\\Compartida","host":"10.0.0.7","port":"IP_10.0.0.7","driver":"Kyocera KX","status":"3","remote":true}
])json";

// Runs the recorded answers through the whole parser, so a change to a join, a flag, the sorting
// or the JSON form shows here. Duplicates is then checked on the same result.
TEST(QueueHealth, TheFixtureTrioGivesTheHealthTable) {
  std::vector<QueueHealth> got = ParseWindowsQueues(
      fixture("health-queues.json"), fixture("health-ports.json"), fixture("health-jobs.json"), kNow);
  EXPECT_EQ(asJson(got), json::Ordered::parse(kHealthTable)) << asJson(got).dump(1);

  // Copies by name and by the same host and driver; the shared connection
  // to the same printer is no copy.
  std::map<std::string, std::string> want = {{"Oficina (Copia 2)", "Oficina"}, {"Sala Color", "Sala"}};
  EXPECT_EQ(Duplicates(got), want);

  // A minute later the 9-minute job is stuck too.
  got = ParseWindowsQueues(fixture("health-queues.json"), fixture("health-ports.json"),
                           fixture("health-jobs.json"), kNow + std::chrono::minutes(1));
  // Index 2 is "Oficina" after sorting. Job 11 from 11:51 reaches ten minutes at 12:01 and joins
  // jobs 12 and 14.
  EXPECT_EQ(got[2].StuckJobs.size(), 3u);
}

// Covers the difference between the queries: a failing port query only costs detail, while a
// failing queue query fails the whole reading.
TEST(QueueHealth, ReadsTheThreeAnswersThroughPowerShell) {
  TARNEL_NEED_PWSH();
  json::Value jobs = {{{"Id", 11}, {"JobStatus", "Error"}, {"SubmittedTime", "2026-12-15T11:51:00Z"}}};
  WindowsComputer pc({{"printers",
                       {{{"Name", "Oficina"},
                         {"PortName", "IP_10.0.0.5"},
                         {"DriverName", "HP Universal PCL 6"},
                         {"Jobs", jobs}},
                        {{"Name", "Planta [2]"}, {"PortName", "IPP_1"}, {"DriverName", "Generic"}}}},
                      {"ports",
                       {{{"Name", "IP_10.0.0.5"}, {"PrinterHostAddress", "10.0.0.5"}},
                        {{"Name", "IPP_1"}, {"PortMonitor", "IPP Port"}}}},
                      {"broken", {{"Get-PrinterPort", "The RPC server is unavailable."}}}});
  Result<std::vector<QueueHealth>> got = QueueHealths(Background());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // No ports: no hosts, and the IPP port is judged by its driver alone.
  for (const QueueHealth& q : *got) EXPECT_EQ(q.Host, "") << q.Name;
  // Index 1 is "Planta [2]". Its port's monitor, "IPP Port", would have made this true, but that
  // answer was lost and the driver "Generic" says nothing of IPP.
  EXPECT_FALSE((*got)[1].IPPClass);
  EXPECT_EQ((*got)[0].Jobs.size(), 1u);
  // Three scripts ran, so the failed port query did not keep the job query from being sent.
  ASSERT_EQ(pc.Scripts().size(), 3u);

  pc.SetState({{"broken", {{"Get-CimInstance", "The RPC server is unavailable."}}}});
  got = QueueHealths(Background());
  ASSERT_FALSE(got);
  // rfind with position 0 is a test for the beginning of the text. The next check makes sure that
  // PowerShell's own message is passed on behind that prefix.
  EXPECT_EQ(got.error().Text().rfind("print: reading the queues: ", 0), 0u) << got.error().Text();
  EXPECT_NE(got.error().Text().find("The RPC server is unavailable."), std::string::npos);
}

// With a single queue, port or job, PowerShell sends an object without brackets. The three answers
// here have that shape, and the joins must still find the host and the job blocked for an hour.
TEST(QueueHealth, OneRowAsABareObject) {
  std::vector<QueueHealth> got = ParseWindowsQueues(
      R"({"Name":"Solo","PortName":"IP_1.2.3.4","DriverName":"D","PrinterStatus":3})",
      R"({"Name":"IP_1.2.3.4","PrinterHostAddress":"1.2.3.4"})",
      R"({"Printer":"Solo","Id":1,"Status":"Blocked","Submitted":"2026-12-15T11:00:00Z"})", kNow);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Host, "1.2.3.4");
  EXPECT_EQ(got[0].StuckJobs.size(), 1u);
  EXPECT_TRUE(jsonList("  ").empty());
  // A cut-off array gives no rows, not even those that were complete before the cut.
  EXPECT_TRUE(jsonList("[1, {\"a\": 1}").empty());
  EXPECT_EQ(jsonList("[{\"a\":1},{\"a\":2}]").size(), 2u);
  // Valid JSON that is neither an object nor an array is no row either.
  EXPECT_TRUE(jsonList("\"text\"").empty());
}

TEST(QueueHealth, SmallJudgements) {
  struct HeldCase {
    const char* status;
    bool held, retrying;
  };
  // The capitals in "BLOCKED" check that case is ignored, and "Error, Retrying" that both flags
  // can be set at once.
  for (auto c :
       {HeldCase{"Error", true, false}, HeldCase{"Paused", true, false}, HeldCase{"BLOCKED", true, false},
        HeldCase{"Offline", true, false}, HeldCase{"Retrying", false, true},
        HeldCase{"Error, Retrying", true, true}, HeldCase{"Printing", false, false}}) {
    EXPECT_EQ(Held(c.status).Held, c.held) << c.status;
    EXPECT_EQ(Held(c.status).Retrying, c.retrying) << c.status;
  }
  struct StatusCase {
    const char* json;
    const char* text;
  };
  // 1e21 and 0.00001 go through the branch that writes exponents out in full, one for large and
  // one for small numbers. 7.0 must lose its decimals, because the offline test compares with the
  // text "7". Values that are neither number nor text give "".
  for (auto c : {StatusCase{"7", "7"}, StatusCase{"7.5", "7.5"}, StatusCase{"7.0", "7"},
                 StatusCase{"1e21", "1000000000000000000000"}, StatusCase{"0.00001", "0.00001"},
                 StatusCase{"\"Offline\"", "Offline"}, StatusCase{"null", ""}, StatusCase{"true", ""},
                 StatusCase{"[7]", ""}, StatusCase{"{}", ""}}) {
    EXPECT_EQ(statusText(json::Value::parse(c.json)), c.text) << c.json;
  }
  EXPECT_TRUE(IPPClassDriver("Microsoft IPP Class Driver"));
  EXPECT_TRUE(IPPClassDriver("Mopria Print Service"));
  EXPECT_TRUE(IPPClassDriver("HP IPP Everywhere"));
  EXPECT_FALSE(IPPClassDriver("HP Universal PCL 6"));

  EXPECT_EQ(WindowsDriverVersion(0), "");
  // Sets the first, third and fourth 16-bit parts and leaves the second at zero, so a swapped
  // shift would change the result.
  EXPECT_EQ(WindowsDriverVersion((uint64_t{4} << 48) | (uint64_t{2} << 16) | 1), "4.0.2.1");
  std::vector<QueueHealth> qs(3);
  qs[0].Name = "A", qs[0].Driver = "HP Universal PCL 6";
  qs[1].Name = "B", qs[1].Driver = "Gen";
  qs[2].Name = "C";
  // "C" has no driver and must be missing altogether. "A" matches in spite of different case and
  // the spaces around its number, while version 0 of "Gen" reads as unknown.
  std::map<std::string, DriverInfo> want = {{"A", {"HP Universal PCL 6", "61.0.0.24"}}, {"B", {"Gen", ""}}};
  EXPECT_EQ(queueDriversFrom(R"([{"Name":"hp universal pcl 6","Version":" 17169973579350040 "},
                                 {"Name":"Gen","Version":"0"},{"Name":"Other","Version":"x"}])",
                             qs),
            want);
  // Empty output is what QueueDrivers passes on after a failed query: the driver names remain and
  // only the versions go.
  want["A"].Version = "";
  EXPECT_EQ(queueDriversFrom("", qs), want);
}

// Sets just the four fields that Duplicates reads.
QueueHealth healthQueue(std::string name, std::string host = "", std::string driver = "",
                        bool remote = false) {
  QueueHealth q;
  q.Name = std::move(name);
  q.Host = std::move(host);
  q.Driver = std::move(driver);
  q.Remote = remote;
  return q;
}

TEST(QueueHealth, DuplicatesByCopyNameAndBySamePrinter) {
  struct Case {
    std::vector<QueueHealth> queues;
    std::map<std::string, std::string> want;
  };
  // The first case has no hosts, so only the name rule can act. In the third the original is
  // missing, and the queue with the shorter name owns the shared printer although "Gen" and "GEN"
  // differ in case. In the fourth the longer name is listed first, which proves that length
  // decides and not position. In the last, queues that lack a host or a driver must not match each
  // other.
  const Case cases[] = {
      {{healthQueue("Oficina"), healthQueue("Oficina (Copia 2)"), healthQueue("Oficina - copia"),
        healthQueue("Oficina - Copia (3)"), healthQueue("Oficina (copy 1)"),
        healthQueue("Oficina (Kopie 2)")},
       {{"Oficina (Copia 2)", "Oficina"},
        {"Oficina - copia", "Oficina"},
        {"Oficina - Copia (3)", "Oficina"},
        {"Oficina (copy 1)", "Oficina"},
        {"Oficina (Kopie 2)", "Oficina"}}},
      // No original: no copy, unless the same printer says so.
      {{healthQueue("Oficina (copia 2)")}, {}},
      {{healthQueue("Oficina (copia 2)", "10.0.0.5", "Gen"), healthQueue("Recepción", "10.0.0.5", "GEN")},
       {{"Oficina (copia 2)", "Recepción"}}},
      // The shortest name owns the printer; a remote connection is never a copy.
      {{healthQueue("Sala Color", "10.0.0.7", "KX"), healthQueue("Sala", "10.0.0.7", "kx"),
        healthQueue("\\\\srv\\Sala", "10.0.0.7", "KX", true), healthQueue("Sala B", "10.0.0.7", "Other")},
       {{"Sala Color", "Sala"}}},
      {{healthQueue("Uno", "", "KX"), healthQueue("Dos", "", "KX"), healthQueue("Tres", "10.0.0.1", ""),
        healthQueue("Cua", "10.0.0.1", "")},
       {}},
  };
  // The first queue's name labels a failing case, so each case needs at least one queue.
  for (const Case& c : cases) EXPECT_EQ(Duplicates(c.queues), c.want) << c.queues[0].Name;
}

TEST(QueueHealth, TheWSDAddressOfAQueueNeedsTheOneDeviceThatSpeaksForIt) {
  struct Case {
    const char* queue;
    const char* devices;
    const char* want;
  };
  const Case cases[] = {
      {"Brother HL", R"([{"Name":"Brother HL","Ip":"192.168.1.20"},{"Name":"Otra","Ip":"192.168.1.21"}])",
       "192.168.1.20"},
      {"brother hl", R"({"Name":"  Brother HL ","Ip":[" fe80::1","192.168.1.20 "]})", "192.168.1.20"},
      // One device in all, whose name is not the queue's: no guess.
      {"Almacén", R"({"Name":"Brother HL","Ip":"192.168.1.20"})", ""},
      // A renamed queue: the device's name holds the queue's, is held by it,
      // or holds the driver's name.
      {"Brother", R"([{"Name":"Brother HL","Ip":"192.168.1.20"},{"Name":"Otra","Ip":"192.168.1.21"}])",
       "192.168.1.20"},
      {"Brother HL Planta", R"([{"Name":"Brother HL","Ip":"192.168.1.20"},{"Name":"Otra","Ip":"10.0.0.1"}])",
       "192.168.1.20"},
      {"Recepción",
       R"([{"Name":"Brother HL-L2350DW series","Ip":"192.168.1.20"},{"Name":"Otra","Ip":"10.0.0.1"}])",
       "192.168.1.20"},
      // Two devices qualify: no way to tell, also when one is an exact match.
      {"Brother HL",
       R"([{"Name":"Brother HL","Ip":"192.168.1.20"},{"Name":"brother hl","Ip":"192.168.1.30"}])", ""},
      {"Brother HL",
       R"([{"Name":"Brother HL","Ip":"192.168.1.20"},{"Name":"Brother HL Planta","Ip":"192.168.1.30"}])", ""},
      {"Sala", R"([{"Name":"Sala Color","Ip":"192.168.1.20"},{"Name":"Sala B/N","Ip":"192.168.1.30"}])", ""},
      // A device without a name or an address counts for nothing.
      {"Brother HL", R"([{"Name":" ","Ip":"192.168.1.9"},{"Name":"Brother HL","Ip":"192.168.1.20"}])",
       "192.168.1.20"},
      {"Brother HL", R"([{"Name":"Brother HL","Ip":"fe80::1"}])", ""},
      {"Brother HL", R"([{"Name":"Brother HL","Ip":"192.168.01.20"}])", ""},
      {"Brother HL", R"([{"Name":"Brother HL","Ip":7}])", ""},
      {"Brother HL", "not json", ""},
  };
  // The driver is the same for all cases. Only the device "Brother HL-L2350DW series" holds it in
  // full, so the "Recepción" case alone depends on the driver rule.
  for (const Case& c : cases)
    EXPECT_EQ(PickWSDHost(c.queue, "Brother HL-L2350DW", c.devices), c.want) << c.devices;
}

TEST(QueueHealth, TheWSDAddressThroughPowerShellOrNone) {
  TARNEL_NEED_PWSH();
  // The InstanceId must begin with the prefix that wsdDevicesScript filters on, or the device
  // would be dropped before its address is read.
  json::Value device = {{"InstanceId", "SWD\\DAFWSDPROVIDER\\UUID:1"},
                        {"FriendlyName", "Almacén"},
                        {"Properties", {{"DEVPKEY_PNPX_IpAddress", "10.1.1.1"}}}};
  WindowsComputer pc({{"pnp", {device}}});
  // "D" does not occur in the device's name, so the match rests on the queue name alone. The
  // accent also has to survive the way through PowerShell.
  EXPECT_EQ(WSDHost(Background(), "Almacén", "D"), "10.1.1.1");
  // The device is still present in this state, so the empty answer comes from the failing cmdlet
  // and not from a missing device.
  pc.SetState({{"pnp", {device}}, {"broken", {{"Get-PnpDevice", "Generic failure"}}}});
  EXPECT_EQ(WSDHost(Background(), "Almacén", "D"), "");
}

TEST(QueueHealth, Spooler) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"services", {{{"Name", "Spooler"}, {"Status", "Running"}}}}});
  EXPECT_EQ(SpoolerRunning(Background()), true);
  pc.SetState({{"services", {{{"Name", "Spooler"}, {"Status", "Stopped"}}}}});
  // Stopped must arrive as a value of false, not as an error.
  EXPECT_EQ(SpoolerRunning(Background()), false);
  // An empty state has no Spooler service at all, which must be reported as a failure and not be
  // mistaken for a stopped one.
  pc.SetState(json::Value::object());
  Result<bool> r = SpoolerRunning(Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("print: reading the spooler: ", 0), 0u);
  EXPECT_NE(r.error().Text().find("Cannot find any service with service name 'Spooler'."), std::string::npos);
}

}  // namespace
}  // namespace tarnel::print
