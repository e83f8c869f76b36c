// The diagnosis: the decision table, missed sweeps, failed reads.
#include <gtest/gtest.h>

#include "internal/base/timeutil.hpp"
#include "internal/fleet/diagnose.hpp"

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

// The key is lower-cased and keeps ASCII letters and digits alone: the spaces, the dash and both
// bytes of the accented letter drop out of the first example.
TEST(Diagnose, SerialKeys) {
  EXPECT_EQ(serialKey(" E78-234 ab\xC3\xA9"), "e78234ab");
  EXPECT_TRUE(sameSerial("VNB 3R-12345", "vnb3r12345"));
  // With no letter or digit on either side the two still count as the same, so equality alone does
  // not prove that a serial is known.
  EXPECT_TRUE(sameSerial("--", " "));
  EXPECT_FALSE(sameSerial("A1", "A2"));
}

// Runs each row through diagnose on a fresh input and compares the type, severity, key and whole
// evidence. The target stays the same, so only the row's own values decide the outcome.
TEST(Diagnose, DecisionTable) {
  // The fraction shows that last_ok_at is cut to the whole second, not rounded: 09:00:00.9 is
  // expected as 09:00:00.
  const SysTime ok_at = *timeutil::ParseRFC3339("2026-03-01T09:00:00.9Z");
  struct Case {
    const char* name;
    bool conflict;
    const char* seen;
    bool reachable;
    const char* expected;
    const char* new_ip;
    const char* type;
    const char* severity;
    std::map<std::string, json::Value> extra;  // evidence beyond the four always there
  };
  // The rows go from the strongest sign to the weakest: a foreign serial, then the MACs, then a
  // bare ping answer, then silence. When no MAC is expected, the first octet decides: 0xda has the
  // locally administered bit 0x02 set and gives a conflict, while 0x00 has it clear and gives only
  // snmp_silent.
  const Case cases[] = {
      {"serial conflict beats the MACs",
       true,
       "00:1b:a9:00:00:01",
       true,
       "00:1b:a9:00:00:01",
       nullptr,
       "ip_conflict",
       "critical",
       {{"seen_serial", "OTHER1"}, {"seen_vendor", "Brother"}, {"seen_private_mac", false}}},
      {"another MAC",
       false,
       "3c:22:fb:00:00:01",
       false,
       "00:1b:a9:00:00:01",
       nullptr,
       "ip_conflict",
       "critical",
       {{"seen_vendor", "Apple"}, {"seen_private_mac", false}}},
      {"the same MAC in another form",
       false,
       "00:1b:a9:00:00:01",
       false,
       "00:1b:a9:00:00:01",
       nullptr,
       "snmp_silent",
       "warning",
       {{"seen_vendor", "Brother"}, {"seen_private_mac", false}}},
      {"a private MAC, none expected",
       false,
       "da:00:00:00:00:01",
       false,
       "",
       nullptr,
       "ip_conflict",
       "critical",
       {{"seen_vendor", "dirección privada (móvil o portátil)"},
        {"seen_private_mac", true},
        {"mac_comparable", false}}},
      {"a universal MAC, none expected",
       false,
       "00:12:34:00:00:01",
       false,
       "",
       nullptr,
       "snmp_silent",
       "warning",
       {{"seen_vendor", ""}, {"seen_private_mac", false}, {"mac_comparable", false}}},
      {"only a ping answer", false, "", true, "00:1b:a9:00:00:01", nullptr, "snmp_silent", "warning", {}},
      {"nothing answers, found elsewhere", false, "", false, "", "10.0.0.77", "", "", {}},
      {"nothing answers",
       false,
       "",
       false,
       "",
       nullptr,
       "printer_off",
       "info",
       {{"same_segment", "unknown"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnoseInput in;
    in.target = {"E78-234", "10.0.0.5", {}, ""};
    in.serialConflict = c.conflict;
    // Set in every row, though only the conflict row expects seen_serial: the reading's serial
    // must stay out of the evidence unless serialConflict is set.
    in.reading.Serial = "OTHER1";
    in.seenMAC = c.seen;
    in.reachable = c.reachable;
    in.expectedMAC = c.expected;
    // Null leaves newIP at its default, which stands for a printer that was not found at another
    // address.
    if (c.new_ip) in.newIP = c.new_ip;
    in.lastOK = ok_at;
    Finding f = diagnose(in);
    EXPECT_EQ(f.Type, c.type);
    if (!*c.type) continue;
    EXPECT_EQ(f.Severity, c.severity);
    EXPECT_EQ(f.Key, std::string(c.type) + ":e78234");
    EXPECT_EQ(f.Serial, "E78-234");
    EXPECT_EQ(f.IP, "10.0.0.5");
    std::map<std::string, json::Value> want = {{"ip", "10.0.0.5"},
                                               {"reachable", c.reachable},
                                               {"seen_mac", c.seen},
                                               {"expected_mac", c.expected},
                                               {"last_ok_at", "2026-03-01T09:00:00Z"}};
    // The row's extras join the common evidence, and the full dumps are compared, so a key too
    // many fails the test just as a missing one does.
    for (const auto& [k, v] : c.extra) want[k] = v;
    EXPECT_EQ(json::Value(f.Evidence).dump(), json::Value(want).dump());
  }
}

// One Diagnosis lives through all the sweeps, because the misses are counted in it from call to
// call. The report comes when the count reaches two, not at each miss after that.
TEST(Diagnose, AMissingPrinterIsReportedOnceAtTheSecondMiss) {
  Diagnosis d;
  std::vector<Finding> got;
  auto report = [&](const Finding& f) { got.push_back(f); };
  std::vector<Target> listed = {{"SN-1", "10.0.0.5", {}, ""}, {"--", "10.0.0.6", {}, ""}};
  SysTime t = *timeutil::ParseRFC3339("2026-03-01T10:00:00.4Z");
  d.rememberSweep(listed, {}, t, report);
  EXPECT_TRUE(got.empty());
  d.rememberSweep(listed, {}, t, report);
  ASSERT_EQ(got.size(), 1u) << "the printer without a serial key is never counted";
  EXPECT_EQ(got[0].Key, "printer_missing:sn1");
  EXPECT_EQ(got[0].Severity, "warning");
  EXPECT_EQ(json::Value(got[0].Evidence).dump(),
            R"({"checked_at":"2026-03-01T10:00:00Z","last_ip":"10.0.0.5","sweeps_missed":2})");
  d.rememberSweep(listed, {}, t, report);
  EXPECT_EQ(got.size(), 1u) << "no more at the third";
  // The serial is written sn1 here and SN-1 in the target. They match by key, so this sweep sets
  // the count back to zero.
  Found back;
  back.Host = "10.0.0.5";
  back.Serial = "sn1";
  d.rememberSweep(listed, {back}, t, report);
  d.rememberSweep(listed, {}, t, report);
  // The count has gone 0, 1, 2 again since the printer came back, which gives the second report.
  d.rememberSweep(listed, {}, t, report);
  EXPECT_EQ(got.size(), 2u) << "found again, then two misses: reported again";
}

// Follows one target through a sweep, a good read, two failures and a foreign serial. The order
// matters: each step relies on what the Diagnosis kept from those before it.
TEST(Diagnose, ReadsAreDiagnosedFromTheSecondFailure) {
  Diagnosis d;
  std::vector<Finding> got;
  auto report = [&](const Finding& f) { got.push_back(f); };
  int lookups = 0;
  // Counts its calls, to show when the network is really asked. The MAC it returns ends in 09
  // where the sweep saw 01, and is written with dashes, so a conflict must come from the octets
  // and not from the notation.
  netdiag::Lookup lookup = [&](const Context& ctx, const std::string& host) -> Result<netdiag::Seen> {
    ++lookups;
    EXPECT_EQ(host, "10.0.0.5");
    EXPECT_TRUE(ctx.Deadline().has_value()) << "the lookup has a deadline of its own";
    return netdiag::Seen{"00-1B-A9-00-00-09", true};
  };
  Target t{"SN-1", "10.0.0.5", {}, ""};
  SysTime now = *timeutil::ParseRFC3339("2026-03-01T10:00:00Z");
  Error failed = NewError("no SNMP answer");
  Reading none;

  // A sweep found the serial elsewhere with a MAC: that is what is expected.
  Found f;
  f.Host = "10.0.0.9";
  f.Serial = "SN1";
  f.MAC = "00:1B:A9:00:00:01";
  d.rememberSweep({t}, {f}, now, report);

  Reading good;
  // The same serial as SN-1 by key, so this read counts as a success and its time becomes
  // last_ok_at.
  good.Serial = "sn 1";
  d.diagnoseRead(Background(), {}, t, good, now, lookup, report);
  d.diagnoseRead(Background(), failed, t, none, now, lookup, report);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(lookups, 0) << "a single failure is not looked into";
  // The second failure in a row comes a minute later, yet last_ok_at below stays at 10:00:00, the
  // time of the good read.
  d.diagnoseRead(Background(), failed, t, none, now + 1min, lookup, report);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "ip_conflict") << "another MAC than the sweep saw";
  EXPECT_EQ(got[0].Evidence.at("expected_mac"), "00:1b:a9:00:00:01");
  EXPECT_EQ(got[0].Evidence.at("printer_new_ip"), "10.0.0.9");
  EXPECT_EQ(got[0].Evidence.at("last_ok_at"), "2026-03-01T10:00:00Z");

  // Another serial at the address: at once, and the failure count stays.
  Reading other;
  other.Serial = "XYZ";
  d.diagnoseRead(Background(), {}, t, other, now, lookup, report);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Evidence.at("seen_serial"), "XYZ");
  // Had the foreign serial cleared the failure count, this would be a first failure again and the
  // number of findings would stay at two.
  d.diagnoseRead(Background(), failed, t, none, now, lookup, report);
  EXPECT_EQ(got.size(), 3u) << "still failing: diagnosed again";

  // A target whose serial has no letter or digit, or no host, is passed over.
  d.diagnoseRead(Background(), failed, {"--", "10.0.0.5", {}, ""}, none, now, lookup, report);
  // Each of these targets fails twice, since one failure gives no finding for an ordinary target
  // either. Only the second call shows that they are passed over.
  d.diagnoseRead(Background(), failed, {"--", "10.0.0.5", {}, ""}, none, now, lookup, report);
  d.diagnoseRead(Background(), failed, {"SN2", "  ", {}, ""}, none, now, lookup, report);
  d.diagnoseRead(Background(), failed, {"SN2", "  ", {}, ""}, none, now, lookup, report);
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace tarnel::fleet
