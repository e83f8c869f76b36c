// Against the real snmpd of the system, serving a printer's MIB from fixtures.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/fleet/reading.hpp"
#include "internal/fleet/snmp.hpp"
#include "internal/fleet/snmp_testing.hpp"

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

// Panel texts are hp-roman8 (character set 2004): 0xC6 is ó, 0xC5 é, 0xD5 í.
constexpr const char* kPrinter = R"(
sysName test-printer-1
sysLocation Lab
override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str "  SER-0001 "
override .1.3.6.1.2.1.43.5.1.1.2.1 integer 1
override .1.3.6.1.2.1.43.7.1.1.4.1.1 integer 2004
override .1.3.6.1.2.1.25.3.2.1.2.1 object_id .1.3.6.1.2.1.25.3.1.3
override .1.3.6.1.2.1.25.3.2.1.2.2 object_id .1.3.6.1.2.1.25.3.1.5
override .1.3.6.1.2.1.25.3.2.1.5.1 integer 2
override .1.3.6.1.2.1.25.3.2.1.5.2 integer 3
override .1.3.6.1.2.1.43.11.1.1.3.1.1 integer 1
override .1.3.6.1.2.1.43.11.1.1.4.1.1 integer 3
override .1.3.6.1.2.1.43.11.1.1.5.1.1 integer 3
override .1.3.6.1.2.1.43.11.1.1.6.1.1 octet_str "Black Toner"
override .1.3.6.1.2.1.43.11.1.1.7.1.1 integer 19
override .1.3.6.1.2.1.43.11.1.1.8.1.1 integer 100
override .1.3.6.1.2.1.43.11.1.1.9.1.1 integer 42
override .1.3.6.1.2.1.43.11.1.1.4.1.2 integer 4
override .1.3.6.1.2.1.43.11.1.1.5.1.2 integer 4
override .1.3.6.1.2.1.43.11.1.1.6.1.2 octet_str "Waste Toner Box"
override .1.3.6.1.2.1.43.11.1.1.7.1.2 integer 19
override .1.3.6.1.2.1.43.11.1.1.8.1.2 integer -2
override .1.3.6.1.2.1.43.11.1.1.9.1.2 integer -3
override .1.3.6.1.2.1.43.11.1.1.3.1.3 integer 2
override .1.3.6.1.2.1.43.11.1.1.5.1.3 integer 3
override .1.3.6.1.2.1.43.11.1.1.6.1.3 octet_str "Toner C"
override .1.3.6.1.2.1.43.11.1.1.7.1.3 integer 19
override .1.3.6.1.2.1.43.11.1.1.8.1.3 integer 100
override .1.3.6.1.2.1.43.11.1.1.9.1.3 integer 150
override .1.3.6.1.2.1.43.11.1.1.5.1.4 integer 99
override .1.3.6.1.2.1.43.11.1.1.6.1.4 octet_str "Fuser"
override .1.3.6.1.2.1.43.11.1.1.7.1.4 integer 15
override .1.3.6.1.2.1.43.11.1.1.8.1.4 integer -2
override .1.3.6.1.2.1.43.11.1.1.9.1.4 integer 40
override .1.3.6.1.2.1.43.11.1.1.5.1.5 integer 15
override .1.3.6.1.2.1.43.11.1.1.6.1.5 octet_str "Kit"
override .1.3.6.1.2.1.43.11.1.1.7.1.5 integer 15
override .1.3.6.1.2.1.43.11.1.1.8.1.5 integer 100
override .1.3.6.1.2.1.43.11.1.1.9.1.5 integer -2
override .1.3.6.1.2.1.43.11.1.1.3.1.10 integer 3
override .1.3.6.1.2.1.43.11.1.1.5.1.10 integer 9
override .1.3.6.1.2.1.43.11.1.1.6.1.10 octet_str 0x54C66E6572206E6567726F
override .1.3.6.1.2.1.43.11.1.1.7.1.10 integer 15
override .1.3.6.1.2.1.43.11.1.1.8.1.10 integer 500
override .1.3.6.1.2.1.43.11.1.1.9.1.10 integer 125
override .1.3.6.1.2.1.43.12.1.1.4.1.1 octet_str "black"
override .1.3.6.1.2.1.43.12.1.1.4.1.2 octet_str "cyan"
override .1.3.6.1.2.1.43.12.1.1.4.1.3 octet_str "Other"
override .1.3.6.1.2.1.43.10.2.1.3.1.1 integer 7
override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 123456
override .1.3.6.1.2.1.43.10.2.1.3.1.2 integer 3
override .1.3.6.1.2.1.43.10.2.1.4.1.2 counter 99
override .1.3.6.1.2.1.43.18.1.1.2.1.1 integer 3
override .1.3.6.1.2.1.43.18.1.1.4.1.1 integer 8
override .1.3.6.1.2.1.43.18.1.1.7.1.1 integer 808
override .1.3.6.1.2.1.43.18.1.1.8.1.1 octet_str 0x42616E64656A6120766163D561
override .1.3.6.1.2.1.43.18.1.1.2.1.2 integer 4
override .1.3.6.1.2.1.43.18.1.1.4.1.2 integer 6
override .1.3.6.1.2.1.43.18.1.1.6.1.2 integer 2
override .1.3.6.1.2.1.43.18.1.1.7.1.2 integer 3
override .1.3.6.1.2.1.43.18.1.1.8.1.2 octet_str "Door"
override .1.3.6.1.2.1.43.18.1.1.2.1.10 integer 1
override .1.3.6.1.2.1.43.18.1.1.4.1.10 integer 99
override .1.3.6.1.2.1.43.18.1.1.7.1.10 integer 4242
override .1.3.6.1.2.1.43.16.5.1.2.1.1 octet_str 0x436166C5206C6973746F
override .1.3.6.1.2.1.43.16.5.1.2.1.2 octet_str ""
override .1.3.6.1.2.1.43.16.5.1.2.1.3 octet_str "Ready"
override .1.3.6.1.4.1.55555.2.1.0 octet_str 0x001BA9
override .1.3.6.1.4.1.55555.2.2.0 octet_str 0x4142430000
override .1.3.6.1.4.1.55555.2.3.0 octet_str 0xC5
)";

// The OIDs in kPrinter, status.dat and vendor.dat fall under these subtrees, which Start receives
// as the agent's views. A fixture placed elsewhere needs its subtree added here.
const std::vector<std::string> kViews = {".1.3.6.1.2.1.1",          ".1.3.6.1.2.1.25.3.2.1.2",
                                         ".1.3.6.1.2.1.25.3.2.1.5", ".1.3.6.1.2.1.25.3.5.1",
                                         ".1.3.6.1.2.1.43",         ".1.3.6.1.4.1.55555"};

// The tests share one agent, started once for the suite, so a test that rewrites a fixture file
// has to put the old content back before it ends.
class SnmpdPrinter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new testing::Snmpd();
    // start_error_ stays null on this path, so SetUp has to check Installed() before it
    // dereferences the pointer.
    if (!testing::Snmpd::Installed()) return;
    // Byte 05 is 00000101. Counted from the high bit, bits 5 and 7 are set, which
    // ReadGivesTheExpectedReading expects as "jammed" and "service_requested".
    peer_->WriteFile("status.dat",
                     ".1.3.6.1.2.1.25.3.5.1.1.2 integer 4\n.1.3.6.1.2.1.25.3.5.1.2.2 octet 05\n");
    // 9000000000 is above the 32-bit limit of 4294967295, so a counter64 that was cut to 32 bits
    // anywhere on the way would show in the tests.
    peer_->WriteFile("vendor.dat",
                     ".1.3.6.1.4.1.55555.1.1.0 string SN-TEST-0001\n.1.3.6.1.4.1.55555.1.2.0 counter 4242\n"
                     ".1.3.6.1.4.1.55555.1.3.0 counter64 9000000000\n");
    std::string body = kPrinter;
    // These subtrees are answered from files rather than from fixed overrides, so a test can
    // change a value while the agent runs.
    body += peer_->PassLine(".1.3.6.1.2.1.25.3.5.1", "status.dat") + "\n";
    body += peer_->PassLine(".1.3.6.1.4.1.55555.1", "vendor.dat") + "\n";
    // The outcome is kept instead of asserted here, so that SetUp can fail each test with the
    // agent's own message.
    start_error_ = new Error(peer_->Start(body, "127.0.0.1", kViews));
  }
  // Both pointers may still be null when snmpd is not installed; deleting null does nothing.
  static void TearDownTestSuite() {
    delete peer_;
    delete start_error_;
    peer_ = nullptr;
    start_error_ = nullptr;
  }
  void SetUp() override {
    TARNEL_NEED_PEER(testing::Snmpd::Installed(), "snmpd is not installed (apt-get install snmpd snmp)");
    ASSERT_FALSE(*start_error_) << start_error_->Text();
  }

  static testing::Snmpd* peer_;
  static Error* start_error_;
};
testing::Snmpd* SnmpdPrinter::peer_ = nullptr;
Error* SnmpdPrinter::start_error_ = nullptr;

// Pins the clock so that the reading's time can be compared as text: 1714979289 s is
// 2024-05-06T07:08:09Z, and the added 500 ms gives the ".5" in the expected JSON.
ReadOptions fixedTime(Settings s) {
  ReadOptions o;
  o.Settings = s;
  o.Now = [] { return SysTime(std::chrono::seconds(1714979289)) + 500ms; };
  return o;
}

TEST_F(SnmpdPrinter, ReadGivesTheExpectedReading) {
  ReadOptions o = fixedTime(peer_->Settings());
  // The OIDs are spelled with a leading dot, without one and with a leading space, and all three
  // must work. "missing" has no value in the agent and must be absent from the result rather than
  // fail the read.
  o.Extra = {{"serial2", ".1.3.6.1.4.1.55555.1.1.0"}, {"pages", "1.3.6.1.4.1.55555.1.2.0"},
             {"big", " 1.3.6.1.4.1.55555.1.3.0"},     {"mac", "1.3.6.1.4.1.55555.2.1.0"},
             {"nul", "1.3.6.1.4.1.55555.2.2.0"},      {"latin", "1.3.6.1.4.1.55555.2.3.0"},
             {"missing", "1.3.6.1.4.1.55555.9.9.0"}};
  auto r = Read(Background(), "127.0.0.1", o);
  ASSERT_TRUE(r) << r.error().Text();
  // Comparing the whole dump also checks field order and what is left out. Level 150 of 100 is
  // capped at 100 percent and 125 of 500 gives 25, while a negative max or level gives no percent.
  // Index 1.10 follows 1.5, so rows are in numeric order, and the empty display line is dropped.
  // Byte 0xC5 becomes "Å" in the extras, although the panel's character set would read it as "é".
  EXPECT_EQ(
      ToJson(*r).dump(),
      R"({"host":"127.0.0.1","at":"2024-05-06T07:08:09.5Z","serial":"SER-0001","device_status":"warning",)"
      R"("printer_status":"printing","errors":["jammed","service_requested"],"supplies":[)"
      R"({"index":"1.1","description":"Black Toner","kind":"toner","colour":"black","max":100,"level":42,"percent":42},)"
      R"({"index":"1.2","description":"Waste Toner Box","kind":"waste_toner","receptacle":true,"max":-2,"level":-3,"some_remaining":true},)"
      R"({"index":"1.3","description":"Toner C","kind":"toner","colour":"cyan","max":100,"level":150,"percent":100},)"
      R"({"index":"1.4","description":"Fuser","kind":"other","max":-2,"level":40},)"
      R"({"index":"1.5","description":"Kit","kind":"fuser","max":100,"level":-2},)"
      R"({"index":"1.10","description":"Tóner negro","kind":"drum","colour":"black","max":500,"level":125,"percent":25}],)"
      R"("counters":[{"marker":"1.1","unit":"impressions","value":123456},{"marker":"1.2","unit":"other","value":99}],)"
      R"("alerts":[{"severity":"critical","group":"input","code":808,"name":"input_media_empty","description":"Bandeja vacía"},)"
      R"({"severity":"warning","group":"cover","code":3,"name":"cover_open","location":2,"description":"Door"},)"
      R"({"severity":"other","code":4242}],"display":["Café listo","Ready"],)"
      R"("extra":{"big":"9000000000","latin":"Å","mac":"hex:001ba9","nul":"ABC","pages":"4242","serial2":"SN-TEST-0001"},)"
      R"("driverless":null})");
}

TEST_F(SnmpdPrinter, ReadFollowsValuesThatChange) {
  // The error state now has two bytes, 00 40. Counted from the high bit of the first byte, the one
  // set bit is number 9, expected as "output_tray_missing".
  peer_->WriteFile("status.dat",
                   ".1.3.6.1.2.1.25.3.5.1.1.2 integer 3\n.1.3.6.1.2.1.25.3.5.1.2.2 octet 00 40\n");
  auto r = Read(Background(), "127.0.0.1", fixedTime(peer_->Settings()));
  // The old content is restored before the assertions, because a failing ASSERT_TRUE leaves the
  // test at once and the next test would read the changed status.
  peer_->WriteFile("status.dat", ".1.3.6.1.2.1.25.3.5.1.1.2 integer 4\n.1.3.6.1.2.1.25.3.5.1.2.2 octet 05\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PrinterStatus, "idle");
  EXPECT_EQ(r->Errors, std::vector<std::string>{"output_tray_missing"});
  EXPECT_TRUE(r->Extra.empty()) << "no extras asked";
}

TEST_F(SnmpdPrinter, WrongCommunityGetsNoAnswer) {
  Settings s = peer_->Settings();
  s.Community = "private";
  // An agent drops a request with an unknown community without replying, so this test has to sit
  // out the timeout; 200 ms and no retries keep that short.
  s.Timeout = 200ms;
  s.Retries = 0;
  auto r = Read(Background(), "127.0.0.1", fixedTime(s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoAnswer));
  // rfind with position 0 can match only at the start, so this checks the message's prefix and
  // leaves its ending free.
  EXPECT_EQ(r.error().Text().rfind("no SNMP answer", 0), 0u);
}

// snmpwalk -On -Oq -Ox -Oe -Ot: one ".oid value" record per variable, octet
// strings in hex across lines.
std::vector<std::pair<std::string, std::string>> parseSnmpwalk(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // These lines report the end of a walk or an absent object. They must be skipped first, or
    // they would be taken for a record or a continuation.
    if (line.find("No more variables") != std::string::npos || line.find("No Such") != std::string::npos)
      continue;
    // A line that starts with a dot and holds a space opens a new record; the dot is cut off
    // because Value::OID has none. Other lines continue the hex of the record before.
    if (!line.empty() && line[0] == '.' && line.find(' ') != std::string::npos) {
      size_t sp = line.find(' ');
      rows.push_back({line.substr(1, sp - 1), line.substr(sp + 1)});
    } else if (!rows.empty()) {
      rows.back().second += line;
    }
  }
  // Spaces and quotes go only once the lines are joined, so "54 6F 6E " becomes 546F6E, the form
  // that rendered() produces.
  for (auto& [oid, v] : rows) {
    std::erase_if(v, [](char c) { return c == ' ' || c == '"'; });
  }
  return rows;
}

// Writes a Value the way parseSnmpwalk leaves snmpwalk's output: OIDs with a leading dot, octet
// strings as upper-case hex without gaps, anything else as its text. An IP address is KindText
// without Raw, so it stays dotted.
std::string rendered(const Value& v) {
  if (v.Kind == KindOID) return "." + v.Text;
  if (v.Kind == KindText && !v.Raw.empty()) {
    static constexpr char k[] = "0123456789ABCDEF";
    std::string h;
    // The bytes are read as unsigned: a negative char would index in front of the digit table.
    // 0x1B gives '1' and then 'B'.
    for (unsigned char b : v.Raw) {
      h.push_back(k[b >> 4]);
      h.push_back(k[b & 15]);
    }
    return h;
  }
  return v.Text;
}

TEST_F(SnmpdPrinter, WalkHostEqualsSnmpwalk) {
  std::string snmpwalk = testing::FindProgram("snmpwalk");
  TARNEL_NEED_PEER(!snmpwalk.empty(), "snmpwalk is not installed (apt-get install snmp)");
  // The last root names a single instance, not a subtree. snmpwalk answers it with the value
  // itself, and WalkHost must do the same.
  for (std::string root :
       {".1.3.6.1.2.1.43", ".1.3.6.1.4.1.55555", ".1.3.6.1.2.1.25.3", ".1.3.6.1.2.1.43.5.1.1.17.1"}) {
    auto out = testing::RunCapture({snmpwalk, "-v2c", "-c", "public", "-On", "-Oq", "-Ox", "-Oe", "-Ot",
                                    "127.0.0.1:" + std::to_string(peer_->Port()), root});
    ASSERT_TRUE(out) << "snmpwalk failed for " << root;
    auto want = parseSnmpwalk(*out);
    // Without this check, two empty lists would compare equal and the test would pass without
    // having compared anything.
    ASSERT_FALSE(want.empty()) << root;
    auto got = WalkHost(Background(), "127.0.0.1", root, {"", peer_->Port(), Duration::zero(), -1});
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& v : *got) ours.push_back({v.OID, rendered(v)});
    // The vectors are compared in order, so a wrong walk order fails as well as a wrong value.
    EXPECT_EQ(ours, want) << root;
  }
}

TEST_F(SnmpdPrinter, GetNextAndDefaultsAgainstTheRealAgent) {
  auto conn = liveDial(Background(), "127.0.0.1", peer_->Settings());
  ASSERT_TRUE(conn);
  // One request mixes OIDs with and without a leading dot; the result is keyed without the dot,
  // whichever form was asked.
  auto got = (*conn)->Get({"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.43.99.0", ".1.3.6.1.4.1.55555.1.3.0"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("1.3.6.1.2.1.1.5.0").Text, "test-printer-1");
  EXPECT_FALSE(got->count("1.3.6.1.2.1.43.99.0")) << "noSuchObject is left out";
  EXPECT_EQ(got->at("1.3.6.1.4.1.55555.1.3.0").Int, 9000000000);
  // Asking from the object without its instance must step to the first instance below it, which
  // ends in .0.
  auto next = (*conn)->Next("1.3.6.1.2.1.1.5");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->OID, "1.3.6.1.2.1.1.5.0");
  // An Error is true when something failed, so EXPECT_FALSE means that the close succeeded.
  EXPECT_FALSE((*conn)->Close());
}

}  // namespace
}  // namespace tarnel::fleet
