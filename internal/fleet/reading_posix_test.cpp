#include "internal/fleet/reading.hpp"

#include <gtest/gtest.h>

#include "internal/fleet/found.hpp"
#include "internal/fleet/snmp_testing.hpp"
#include "tests/support/eventually.hpp"

namespace tarnel::fleet {
namespace {

using testing::FakeAgent;
using testing::Outgoing;
using namespace std::chrono_literals;

// The clock is pinned to 1700000000 s, which prints as 2023-11-14T22:13:20Z; the tests that
// compare a dumped reading rely on that text.
ReadOptions options(const FakeAgent& agent) {
  ReadOptions o;
  o.Settings = agent.Settings(300ms, 0);
  o.Now = [] { return SysTime(std::chrono::seconds(1700000000)); };
  return o;
}

// Blanks and quotes come off in layers, so a quoted serial with blanks both outside and inside the
// quotes still yields sn-9. Placeholder words match in any letter case. A run of zeros counts as a
// placeholder, but one other character, as in 00A0, makes it a real serial.
TEST(Reading, CleanSerial) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  CN12AB34  ", "CN12AB34"},
      {"\"N/A\"", ""},
      {"0000", ""},
      {"0", ""},
      {" \" sn-9 \" ", "sn-9"},
      {"Not Available", ""},
      {"NULL", ""},
      {"none", ""},
      {"unknown", ""},
      {"na", ""},
      {"", ""},
      {"00A0", "00A0"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSerial(c.in), c.want) << c.in;
}

// Plain text order would put 1.10 before 1.2; here 10 is compared with 2 as a number. When one OID
// is the start of the other, the shorter comes first.
TEST(Reading, CompareOID) {
  EXPECT_EQ(compareOID("1.10", "1.2"), 1);
  EXPECT_EQ(compareOID("1.2", "1.10"), -1);
  EXPECT_EQ(compareOID(".1.3", " 1.3 "), 0);
  EXPECT_EQ(compareOID("1.3", "1.3.1"), -1);
  EXPECT_EQ(compareOID("1.x", "1.0"), 0) << "a component that is not a number counts as 0";
  EXPECT_EQ(compareOID("1.007", "1.7"), 0);
  // These components do not fit in 64 bits, yet their last digit must still decide the order.
  EXPECT_EQ(compareOID("1.99999999999999999999999", "1.99999999999999999999998"), 1);
  std::vector<std::string> idx = {"1.10", "1.2", "1.1"};
  std::sort(idx.begin(), idx.end(), [](auto& a, auto& b) { return compareOID(a, b) < 0; });
  EXPECT_EQ(idx, (std::vector<std::string>{"1.1", "1.2", "1.10"}));
}

// With unit 19 the level already is the percentage, so the maximum is ignored, even at 0 or -2,
// and 150 is capped at 100. Other units need a positive maximum and a level that is not negative:
// 125 of 500 gives 25, and 1 of 3 is cut down to 33. A level of 0 is a real result, distinct from
// nullopt.
TEST(Reading, SupplyPercent) {
  struct Case {
    int64_t unit, max, level;
    std::optional<int> want;
  } cases[] = {
      {19, 100, 150, 100},
      {19, -2, 42, 42},
      {15, 500, 125, 25},
      {15, -2, 40, std::nullopt},
      {15, 100, -2, std::nullopt},
      {15, 100, -1, std::nullopt},
      {15, 0, 5, std::nullopt},
      {15, 3, 1, 33},
      {15, 100, 0, 0},
      {19, 0, 0, 0},
      // A faulty printer's 64-bit levels must not overflow.
      {15, INT64_MAX, INT64_MAX, 100},
      {15, 1000, INT64_MAX, 100},
      {15, INT64_MAX, INT64_MAX / 2, 49},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supplyPercent(c.unit, c.max, c.level), c.want) << c.unit << " " << c.max << " " << c.level;
  }
}

// normaliseColour takes a whole colour name and returns empty for one it does not know, while
// colourFromText searches a longer description, in Spanish and French too and in any letter case.
TEST(Reading, Colours) {
  EXPECT_EQ(normaliseColour(" Other "), "");
  EXPECT_EQ(normaliseColour("none"), "");
  EXPECT_EQ(normaliseColour("Magenta"), "magenta");
  EXPECT_EQ(normaliseColour("purple"), "");
  EXPECT_EQ(colourFromText("Tóner negro"), "black");
  EXPECT_EQ(colourFromText("Cartouche JAUNE"), "yellow");
  EXPECT_EQ(colourFromText("Cian"), "cyan");
  EXPECT_EQ(colourFromText("black and cyan"), "black") << "black is looked for first";
  EXPECT_EQ(colourFromText("Drum"), "");
}

TEST(Reading, ExtraValues) {
  // The text has lost the leading zero byte, so the expected hex with its 00 can come only from
  // the raw bytes.
  Value bin{"1.3", KindText, "\x1b\xa9", 0, std::string("\x00\x1b\xa9", 3)};
  EXPECT_EQ(extraValue(bin), "hex:001ba9");
  // Zero bytes at the end are padding and do not turn a text into hex; one in the middle does make
  // it binary, as the isText case with a, zero, b shows.
  Value nul{"1.3", KindText, "ABC", 0, std::string("ABC\0\0", 5)};
  EXPECT_EQ(extraValue(nul), "ABC");
  Value num{"1.3", KindInt, "5", 5, ""};
  EXPECT_EQ(extraValue(num), "5");
  EXPECT_TRUE(isText("tab\there\r\n\x80\xff"));
  EXPECT_FALSE(isText(std::string("a\0b", 3)));
  EXPECT_FALSE(isText("\x7f"));
  EXPECT_FALSE(isText("\x0b"));
  EXPECT_TRUE(isText(std::string("\0\0", 2)));
}

// The sizes catch an entry dropped by mistake, or a repeated key, which a map would swallow
// silently. The last error name is checked as well because that list is read by position.
TEST(Reading, TablesAreComplete) {
  EXPECT_EQ(supplyKinds().size(), 12u);
  EXPECT_EQ(alertNames().size(), 26u);
  EXPECT_EQ(alertGroups().size(), 10u);
  EXPECT_EQ(detectedErrorNames().size(), 15u);
  EXPECT_EQ(detectedErrorNames().back(), "overdue_prevent_maint");
}

TEST(Reading, TimeForm) {
  Reading r;
  r.At = SysTime(std::chrono::seconds(1700000000)) + 120ms;
  EXPECT_EQ(ToJson(r)["at"], "2023-11-14T22:13:20.12Z");
  // Takes the 120 ms away again and leaves a single nanosecond: trailing zeros of the fraction are
  // dropped, but all nine digits appear when needed.
  r.At += 1ns - 120ms;
  EXPECT_EQ(ToJson(r)["at"], "2023-11-14T22:13:20.000000001Z");
}

// Blank texts, empty lists and false flags are left out, but the numbers max, level, percent and
// code are written even at 0. An unset driverless is written as null, which keeps "not known"
// apart from false.
TEST(Reading, JsonLeavesOutWhatIsEmpty) {
  Reading r;
  r.Host = "printer.local";
  r.At = SysTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(ToJson(r).dump(), R"({"host":"printer.local","at":"2023-11-14T22:13:20Z","driverless":null})");
  r.Driverless = false;
  r.Supplies.push_back({"1.1", "", "other", "", false, 0, 0, 0, false});
  r.Alerts.push_back({"other", "", 0, "", 0, ""});
  EXPECT_EQ(ToJson(r).dump(), R"({"host":"printer.local","at":"2023-11-14T22:13:20Z",)"
                              R"("supplies":[{"index":"1.1","kind":"other","max":0,"level":0,"percent":0}],)"
                              R"("alerts":[{"severity":"other","code":0}],"driverless":false})");
}

TEST(Found, Json) {
  Found f;
  f.Host = "192.168.1.20";
  EXPECT_EQ(ToJson(f).dump(), R"({"host":"192.168.1.20"})");
  // The values are given by position, so they must follow the order in which Found declares its
  // fields.
  f = {"192.168.1.20",
       "HP",
       "LaserJet",
       "CN1",
       "00:1B:A9:12:34:56",
       "np1",
       "HP LaserJet",
       "1.3.6.1.4.1.11.2",
       {{"np1.local", "mdns"}, {"np1.office.lan", "dns"}}};
  EXPECT_EQ(
      ToJson(f).dump(),
      R"({"host":"192.168.1.20","vendor":"HP","model":"LaserJet","serial":"CN1","mac":"00:1B:A9:12:34:56",)"
      R"("sys_name":"np1","sys_descr":"HP LaserJet","sys_object_id":"1.3.6.1.4.1.11.2",)"
      R"("names":[{"name":"np1.local","source":"mdns"},{"name":"np1.office.lan","source":"dns"}]})");
}

// The agent knows only its system name, so the search for a serial finds nothing. That is not a
// failure: the reading succeeds with just its host and time.
TEST(Reading, AgentWithoutPrinterMIB) {
  FakeAgent agent(FakeAgent::Table({{"1.3.6.1.2.1.1.5.0", FakeAgent::Octets("switch")}}));
  auto r = Read(Background(), "127.0.0.1", options(agent));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ToJson(*r).dump(), R"({"host":"127.0.0.1","at":"2023-11-14T22:13:20Z","driverless":null})");
}

TEST(Reading, StatusAtIndexOneWithoutAPrinterRowAndErrorBits) {
  // Bits count from the highest bit of the first byte. 0x05 is 00000101, so bits 5 and 7 are set:
  // jammed and service_requested. In 00 40 it is bit 9, output_tray_missing. Three full bytes set
  // 24 bits, but only the 15 that have names are reported.
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"\x05", {"jammed", "service_requested"}},
      {std::string("\x00\x40", 2), {"output_tray_missing"}},
      {"", {}},
      {"\xff\xff\xff",
       {"low_paper", "no_paper", "low_toner", "no_toner", "door_open", "jammed", "offline",
        "service_requested", "input_tray_missing", "output_tray_missing", "marker_supply_missing",
        "output_near_full", "output_full", "input_tray_empty", "overdue_prevent_maint"}},
  };
  for (const auto& c : cases) {
    // Neither device row has the printer type, which ends in .5 in the Host Resources MIB, so the
    // status must be taken from index 1. Row 7 only shows that several other devices do not change
    // this.
    FakeAgent agent(FakeAgent::Table({
        {"1.3.6.1.2.1.25.3.2.1.2.1", FakeAgent::ObjectID("1.3.6.1.2.1.25.3.1.3")},
        {"1.3.6.1.2.1.25.3.2.1.2.7", FakeAgent::ObjectID("1.3.6.1.2.1.25.3.1.4")},
        {"1.3.6.1.2.1.25.3.2.1.5.1", FakeAgent::Int(5)},
        {"1.3.6.1.2.1.25.3.5.1.1.1", FakeAgent::Int(9)},
        {"1.3.6.1.2.1.25.3.5.1.2.1", FakeAgent::Octets(c.bytes)},
    }));
    auto r = Read(Background(), "127.0.0.1", options(agent));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->DeviceStatus, "down");
    EXPECT_EQ(r->PrinterStatus, "") << "a status outside 1 to 5 has no name";
    EXPECT_EQ(r->Errors, c.want);
  }
}

// The level is about ten times the maximum and the largest signed 64-bit number, so multiplying it
// by 100 first would overflow. The result has to be capped at 100.
TEST(Reading, Counter64LevelDoesNotOverflow) {
  FakeAgent agent(FakeAgent::Table({
      {"1.3.6.1.2.1.43.11.1.1.6.1.1", FakeAgent::Octets("Toner")},
      {"1.3.6.1.2.1.43.11.1.1.7.1.1", FakeAgent::Int(15)},
      {"1.3.6.1.2.1.43.11.1.1.8.1.1", FakeAgent::Unsigned(ber::TagCounter64, INT64_MAX / 10)},
      {"1.3.6.1.2.1.43.11.1.1.9.1.1", FakeAgent::Unsigned(ber::TagCounter64, INT64_MAX)},
  }));
  auto r = Read(Background(), "127.0.0.1", options(agent));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Supplies.size(), 1u);
  EXPECT_EQ(r->Supplies[0].Percent, 100);
}

TEST(Reading, PanelCharsetOnlyForPanelTexts) {
  // Printer row 3 names localization 2, and the character set is found at row 3.2 of the
  // localization table. The same byte C5 is then sent in the serial and in the panel text, so the
  // two results show which decoding was applied.
  FakeAgent agent(FakeAgent::Table({
      {"1.3.6.1.2.1.43.5.1.1.2.3", FakeAgent::Int(2)},
      {"1.3.6.1.2.1.43.5.1.1.17.3", FakeAgent::Octets("SN\xC5")},
      {"1.3.6.1.2.1.43.7.1.1.4.3.2", FakeAgent::Int(2004)},
      {"1.3.6.1.2.1.43.16.5.1.2.3.1", FakeAgent::Octets("Caf\xC5")},
  }));
  auto conn = liveDial(Background(), "127.0.0.1", agent.Settings());
  ASSERT_TRUE(conn);
  EXPECT_EQ(panelCharset(**conn), 2004);
  auto r = Read(Background(), "127.0.0.1", options(agent));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Serial, "SNÅ") << "the serial keeps the decoding with no known character set";
  EXPECT_EQ(r->Display, std::vector<std::string>{"Café"});
  EXPECT_EQ(textOf(Value{"1.3", KindInt, "12", 12, ""}, 2004), "12");
}

TEST(Reading, FailsOnlyOnDialAndSerial) {
  // noSuchInstance... and then silence: the serial's get-next is answered
  // with nothing that converts, so the reading goes on without a serial; the
  // later requests time out and leave their fields empty.
  FakeAgent quiet([](const ber::Message& req, int n) -> std::vector<Outgoing> {
    // Only the first request, the one for the serial, gets a reply.
    if (n > 1) return {};
    return {{FakeAgent::Answer(req, {{req.pdu.varbinds[0].name, ber::TagNoSuchInstance, {}}})}};
  });
  ReadOptions o = options(quiet);
  // The first answer must arrive within this, on a loaded machine too; the
  // silent requests after it each cost as much.
  o.Settings.Timeout = 1s;
  auto r = Read(Background(), "127.0.0.1", o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Serial, "");
  EXPECT_TRUE(r->Supplies.empty());

  FakeAgent silent([](const ber::Message&, int) -> std::vector<Outgoing> { return {}; });
  o = options(silent);
  o.Settings.Timeout = 50ms;
  o.Settings.Retries = 1;
  auto none = Read(Background(), "127.0.0.1", o);
  ASSERT_FALSE(none);
  // ErrNoAnswer comes first in the joined error, so the text starts with it and a line break,
  // followed by the underlying reason.
  EXPECT_EQ(none.error().Text().rfind("no SNMP answer\n", 0), 0u);
  // The fake counts what it has read off its socket, which on a loaded
  // machine can come after the read has given up.
  tarnel::testing::eventually([&] { return silent.Requests() >= 2; }, 10s);
  EXPECT_EQ(silent.Requests(), 2) << "sent once and resent once";

  // The context has ended before the read starts, so the error must be the cancellation and not a
  // missing answer.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(Read(ctx, "127.0.0.1", options(silent)).error(), ErrCanceled));
}

// A dialer of our own: the options' Dial is used, with the settings after
// their defaults, and the connection is closed on every path.
class CountingConn : public Conn {
 public:
  // The counter belongs to the test and not to the connection, because Read has already given up
  // the connection by the time the count is checked.
  explicit CountingConn(int* closed) : closed_(closed) {}
  Error Close() override {
    ++*closed_;
    return {};
  }
  Result<std::map<std::string, Value>> Get(const std::vector<std::string>&) override {
    return Fail(ErrNoAnswer);
  }
  // Only the serial column has a row; every other OID succeeds with nothing found. With fail_next
  // set, the serial request itself fails, which is the case that must fail Read.
  Result<std::optional<Value>> Next(const std::string& oid) override {
    if (fail_next) return Fail(ErrNoAnswer);
    if (oid == "1.3.6.1.2.1.43.5.1.1.17")
      return std::optional<Value>(Value{oid + ".1", KindText, "S1", 0, "S1"});
    return std::optional<Value>();
  }
  // Get and Walk always fail here, so a successful Read proves that errors after the serial are
  // tolerated.
  Result<std::vector<Value>> Walk(const std::string&) override { return Fail(NewError("walk failed")); }
  bool fail_next = false;

 private:
  int* closed_;
};

TEST(Reading, UsesTheGivenDialerAndCloses) {
  int closed = 0;
  Settings seen;
  bool fail = false;
  ReadOptions o;
  o.Dial = [&](const Context&, const std::string& host, const Settings& s) -> Result<std::unique_ptr<Conn>> {
    seen = s;
    if (host == "nowhere") return Fail(NewError("dial failed"));
    auto c = std::make_unique<CountingConn>(&closed);
    c->fail_next = fail;
    return std::unique_ptr<Conn>(std::move(c));
  };
  auto r = Read(Background(), "p1", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Serial, "S1");
  EXPECT_EQ(r->Host, "p1");
  // The options left every setting blank, so these values show that the defaults were filled in
  // before the dialer was called.
  EXPECT_EQ(seen.Community, "public");
  EXPECT_EQ(seen.Port, 161);
  EXPECT_EQ(seen.Timeout, 2s);
  EXPECT_EQ(closed, 1);
  fail = true;
  EXPECT_FALSE(Read(Background(), "p1", o));
  // The failed serial request still closed its connection. The failed dial below produces none, so
  // the count stays at 2.
  EXPECT_EQ(closed, 2);
  auto d = Read(Background(), "nowhere", o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dial failed");
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace tarnel::fleet
