// SNMP settings and printer identity: the rules as tables, the question with
// a stand-in reader, and the live reader against the system's snmpd.
#include "internal/print/snmp_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/fleet/snmp_testing.hpp"

namespace tarnel::print {
namespace {

using namespace std::chrono_literals;

// Restores the live reader and the default settings after a test.
struct ReaderGuard {
  // Reader and settings are global to the process, so a test that changes them and leaves no guard
  // would alter the tests that run after it.
  ~ReaderGuard() {
    SetSNMPReader(nullptr);
    ConfigureSNMP(SNMPDefaults());
  }
};

TEST(SNMPSettings, Defaults) {
  // Port and retries are below their ranges and 60 seconds is above the limit of 30, so each falls
  // back on its own.
  SNMP s =
      SNMP{.Enabled = true, .Community = "", .Port = 0, .TimeoutSeconds = 60, .Retries = 0}.withDefaults();
  EXPECT_EQ(s,
            (SNMP{.Enabled = true, .Community = "public", .Port = 161, .TimeoutSeconds = 2, .Retries = 1}));
  EXPECT_EQ(SNMP{.Community = "   "}.withDefaults().Community, "public");
  EXPECT_EQ(SNMP{.Community = "oficina "}.withDefaults().Community, "oficina ");
  EXPECT_FALSE(SNMP{}.withDefaults().Enabled);
  // The limits are inclusive: 30 seconds and 5 retries stay, while 65536 is the first port too
  // high.
  EXPECT_EQ((SNMP{.Port = 65536, .TimeoutSeconds = 30, .Retries = 5}.withDefaults()),
            (SNMP{.Community = "public", .Port = 161, .TimeoutSeconds = 30, .Retries = 5}));
  // Empty settings are completed first: 2 × (1 + 1) + 1 = 5.
  EXPECT_EQ(SNMP{}.Budget(), 5s);
  // 3 × (2 + 1) + 1 = 10.
  EXPECT_EQ((SNMP{.TimeoutSeconds = 3, .Retries = 2}.Budget()), 10s);
  EXPECT_EQ(json::DumpCompact(SNMP{}.ToJson()), R"({"enabled":false})");
  EXPECT_EQ(json::DumpCompact(SNMPDefaults().ToJson()),
            R"({"enabled":true,"community":"public","port":161,"timeout_seconds":2,"retries":1})");
  // The key "Enabled" is matched despite its capital, and the absent keys stay zero instead of
  // taking defaults.
  auto back = json::DecodeText<SNMP>(R"({"Enabled":true,"port":1161})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (SNMP{.Enabled = true, .Port = 1161}));
}

TEST(SNMPSettings, ConfiguredSettingsAreCompleted) {
  ReaderGuard guard;
  // Holds as long as no earlier test has left other settings behind.
  EXPECT_TRUE(SNMPSettings().Enabled);
  // Nine retries are over the limit of 5 and become 1, not 5: values are replaced, not clamped.
  // Being disabled is a valid choice and stays.
  ConfigureSNMP({.Enabled = false, .Community = "x", .Port = 0, .TimeoutSeconds = 0, .Retries = 9});
  EXPECT_EQ(SNMPSettings(),
            (SNMP{.Enabled = false, .Community = "x", .Port = 161, .TimeoutSeconds = 2, .Retries = 1}));
}

TEST(SNMPIdentity, HostOfAnAddress) {
  // The cases cover local schemes in either letter case, ports, brackets, user names, a prefix
  // with blanks after it, bare IPv6 and text that is no host at all.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"usb://HP/LaserJet", ""},
      {"dnssd://Oficina._ipp._tcp.local./", ""},
      {"10.0.0.9 y algo", ""},
      {"socket://10.0.0.9:9100", "10.0.0.9"},
      {"[fe80::1]:161", "fe80::1"},
      {"ipp://[2001:db8::5]/ipp/print", "2001:db8::5"},
      {"papercut:printer.local", "printer.local"},
      {" papercut: socket://user@impresora-2:9100/ ", "impresora-2"},
      {"10.0.0.7", "10.0.0.7"},
      {"printer.local:9100", "printer.local"},
      {"fe80::1", "fe80::1"},
      {"", ""},
      {"http:///ipp", ""},
      {"SMB://server/cola", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SNMPHost(c.in), c.want) << c.in;
}

TEST(SNMPIdentity, Cleaning) {
  for (std::string none :
       {"N/A", "Unknown", " \"  \" ", "0000", "000", "null", "Not Available", "\x01\x02"}) {
    EXPECT_EQ(cleanSNMP(none), "") << none;
  }
  // The bell character inside the serial vanishes without leaving a gap, while the ordinary space
  // next to it stays.
  EXPECT_EQ(cleanSNMP("  \"SN-12\x07 34\"  "), "SN-12 34");
  EXPECT_EQ(cleanSNMP(std::string(130, 'x')), std::string(120, 'x'));
  // A cut inside a character keeps the text UTF-8.
  std::string text = std::string(119, 'x') + "\xC3\xA9z";
  // The text is 122 bytes long and byte 120 is the second half of the accented letter, so the cut
  // moves back to 119 and drops the letter whole.
  EXPECT_EQ(cleanSNMP(text), std::string(119, 'x'));
  EXPECT_EQ(modelFromSNMP("", "HP LaserJet 400\r\nFirmware 2.1"), "HP LaserJet 400");
  // A blank first line is not made up for by the second; the system description takes over.
  EXPECT_EQ(modelFromSNMP("  \r\nsecond", "System"), "System");
  EXPECT_EQ(modelFromSNMP("Brother HL-L2350DW", "System"), "Brother HL-L2350DW");
  EXPECT_EQ(modelFromSNMP("", ""), "");
  fleet::Value latin{.OID = "1", .Kind = fleet::KindText, .Text = "", .Int = 0, .Raw = "Mod\xE9lo"};
  EXPECT_EQ(snmpString(latin), "Mod\xC3\xA9lo");
  EXPECT_EQ(snmpString({.OID = "1", .Kind = fleet::KindInt, .Text = "42", .Int = 42, .Raw = ""}), "42");
  // The text is taken from Raw, so a value of this kind with an empty Raw gives nothing even
  // though Text is filled.
  EXPECT_EQ(snmpString({.OID = "1", .Kind = fleet::KindText, .Text = "10.0.0.1", .Int = 0, .Raw = ""}), "");
  EXPECT_EQ(snmpString({.OID = "1", .Kind = fleet::KindOID, .Text = "1.3.6", .Int = 0, .Raw = ""}), "");
}

TEST(SNMPIdentity, TheQuestionAndItsMerge) {
  ReaderGuard guard;
  std::atomic<int> asked{0};
  std::map<std::string, std::string> answer;
  // The reader refers to locals of this test, so the guard has to take it out before another test
  // asks. Capturing the answer by reference lets the steps below change it without installing a
  // new reader.
  SetSNMPReader(
      [&](const Context& ctx, const std::string& host, const std::vector<std::string>& oids, const SNMP& s) {
        asked++;
        EXPECT_EQ(host, "10.0.0.9");
        EXPECT_EQ(oids, identityOIDs());
        EXPECT_EQ(s.Community, "public");
        EXPECT_TRUE(ctx.Deadline().has_value());
        return Result<std::map<std::string, std::string>>(answer);
      });
  SNMP on = SNMPDefaults();
  // Disabled settings and an address without a host must both return before the reader is called,
  // which the count of zero confirms.
  EXPECT_FALSE(askSNMP(Background(), "socket://10.0.0.9:9100", SNMP{}).second);
  EXPECT_FALSE(askSNMP(Background(), "usb://x", on).second);
  EXPECT_EQ(asked, 0);

  // "0000" is not blank, so it ends the search for a serial and is then cleaned away. With no
  // model either, the printer counts as not having answered.
  answer = {{"1.3.6.1.2.1.43.5.1.1.17.1", "0000"}, {"1.3.6.1.2.1.43.5.1.1.17", "SN-REAL"}};
  EXPECT_FALSE(askSNMP(Background(), "10.0.0.9", on).second) << "the column is not asked after a first value";
  // A blank first row does fall through to the column, and the model comes from the first line of
  // the system description because no device description is given.
  answer = {{"1.3.6.1.2.1.43.5.1.1.17.1", "  "},
            {"1.3.6.1.2.1.43.5.1.1.17", "\"SN-REAL\""},
            {"1.3.6.1.2.1.1.1.0", "Model X\r\nrev 2"}};
  auto [caps, ok] = askSNMP(Background(), "10.0.0.9", on);
  ASSERT_TRUE(ok);
  EXPECT_EQ(caps.Source, "snmp");
  EXPECT_EQ(caps.Serial, "SN-REAL");
  EXPECT_EQ(caps.Model, "Model X");

  auto record = [](std::string model, std::string serial, std::string source) {
    Caps c;
    c.Model = std::move(model);
    c.Serial = std::move(serial);
    c.Source = std::move(source);
    return c;
  };
  Caps ipp = record("IPP Model", "X1", "driver+ipp");
  // Both fields are already filled, so the record comes back unchanged, source included.
  EXPECT_EQ(MergeSNMP(ipp, caps), ipp);
  Caps without = record("IPP Model", "", "driver+ipp");
  // The serial alone is missing: it is taken over, the model already known wins, and the source
  // gains its suffix.
  Caps merged = MergeSNMP(without, caps);
  EXPECT_EQ(merged.Serial, "SN-REAL");
  EXPECT_EQ(merged.Model, "IPP Model");
  EXPECT_EQ(merged.Source, "driver+ipp+snmp");
  // Nothing is left to fill, so the source does not grow a second suffix.
  EXPECT_EQ(MergeSNMP(merged, record("m", "s", "snmp")).Source, "driver+ipp+snmp");
  EXPECT_EQ(MergeSNMP(Caps{}, caps).Source, "snmp");
  EXPECT_EQ(MergeSNMP(record("", "", "driver"), Caps{}).Source, "driver");
}

// snmpd as the printer: serial "0000" at the first row and the real one
// further down the column, a system description of two lines with a Latin-1
// letter, no device description.
constexpr const char* kPrinter = R"(
override .1.3.6.1.2.1.1.1.0 octet_str 0x496D707265736F7261204D6F64E96C6F20580D0A4669726D776172652032
override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str "0000"
override .1.3.6.1.2.1.43.5.1.1.17.2 octet_str "SN-REAL-7"
)";

TEST(SNMPIdentity, AgainstSnmpd) {
  ReaderGuard guard;
  fleet::testing::Snmpd snmpd;
  TARNEL_NEED_PEER(fleet::testing::Snmpd::Installed(), "snmpd is not installed");
  Error started = snmpd.Start(kPrinter);
  TARNEL_NEED_PEER(!started, started.Text());
  // The port under test goes into the settings, because SNMPHost drops the port of an address.
  SNMP s{.Enabled = true, .Community = "public", .Port = snmpd.Port(), .TimeoutSeconds = 1, .Retries = 1};

  auto values = liveSNMPGet(Background(), "127.0.0.1", identityOIDs(), s);
  ASSERT_TRUE(values) << values.error().Text();
  // The step from the column lands on its first row, so it repeats "0000" and does not reach the
  // real serial in the second. The device description gave no text and has no entry, and the line
  // break is still there because cleaning comes later.
  EXPECT_EQ(*values, (std::map<std::string, std::string>{
                         {"1.3.6.1.2.1.43.5.1.1.17.1", "0000"},
                         {"1.3.6.1.2.1.43.5.1.1.17", "0000"},
                         {"1.3.6.1.2.1.1.1.0", "Impresora Mod\xC3\xA9lo X\r\nFirmware 2"},
                     }));
  auto [caps, ok] = askSNMP(Background(), "socket://127.0.0.1:9100", s);
  ASSERT_TRUE(ok);
  // The zeros are cleaned away, so the model alone makes this an answer.
  EXPECT_EQ(caps.Serial, "");
  EXPECT_EQ(caps.Model, "Impresora Mod\xC3\xA9lo X");
  // The empty serial is left out, and read_at shows the unset time because askSNMP does not fill
  // it.
  EXPECT_EQ(
      json::DumpCompact(caps.ToJson()),
      "{\"model\":\"Impresora Mod\xC3\xA9lo X\",\"source\":\"snmp\",\"read_at\":\"0001-01-01T00:00:00Z\"}");

  SNMP wrong = s;
  wrong.Community = "private";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(askSNMP(Background(), "127.0.0.1", wrong).second);
  // The budget is 1 × (1 + 1) + 1 = 3 s; the extra second allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, wrong.Budget() + 1s);
}

}  // namespace
}  // namespace tarnel::print
