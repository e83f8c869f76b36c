// The sweep: host lists, local networks, identification over an in-memory
// agent, and the pool of workers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/fleet/reading.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

// Parses the texts for the Discover tests. A text that does not parse fails the test through
// EXPECT_TRUE and is left out, so an empty result is never dereferenced.
std::vector<Prefix> prefixes(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) {
    auto p = ParsePrefix(t);
    EXPECT_TRUE(p) << t;
    if (p) out.push_back(*p);
  }
  return out;
}

// Pins how Hosts counts. A /24 gives 256 - 2 = 254 hosts because its first and last address are
// dropped, while a /31 and a /32 keep all of theirs. The limit applies twice: to the address count
// of one prefix, and to the running total of hosts. A /22 therefore just fits with 1024 addresses,
// and adding a /31 and a /32 makes 1022 + 2 + 1 = 1025, one too many.
TEST(Sweep, HostsTable) {
  struct Case {
    std::vector<const char*> in;
    // 0 selects the default limit of 1024.
    int limit;
    size_t count;
    const char* first;
    const char* last;
    // Null when the case must succeed. Otherwise it is the full error text, and count, first and
    // last are not looked at.
    const char* error;
  };
  const Case cases[] = {
      {{"192.168.1.0/24"}, 0, 254, "192.168.1.1", "192.168.1.254", nullptr},
      {{"192.168.1.37/24"}, 0, 254, "192.168.1.1", "192.168.1.254", nullptr},
      {{"10.0.0.6/31"}, 0, 2, "10.0.0.6", "10.0.0.7", nullptr},
      {{"10.0.0.9/32"}, 0, 1, "10.0.0.9", "10.0.0.9", nullptr},
      {{"10.0.0.0/22"}, 0, 1022, "10.0.0.1", "10.0.3.254", nullptr},
      {{"10.0.0.0/21"},
       0,
       0,
       nullptr,
       nullptr,
       "range too large: 10.0.0.0/21 has 2048 addresses, the limit is 1024"},
      {{"10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.4.0/24"},
       0,
       1016,
       "10.0.1.1",
       "10.0.4.254",
       nullptr},
      {{"10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.4.0/24", "10.0.5.0/24"},
       0,
       0,
       nullptr,
       nullptr,
       "range too large: 10.0.5.0/24 has 256 addresses, the limit is 1024"},
      {{"10.0.0.0/22", "10.9.0.0/31", "10.9.0.5/32"},
       0,
       0,
       nullptr,
       nullptr,
       "range too large: 1025 addresses, the limit is 1024"},
      {{"10.0.0.0/24", "10.0.0.128/25"}, 0, 254, "10.0.0.1", "10.0.0.254", nullptr},
      {{"fd00::/120", "10.0.0.0/30"}, 0, 2, "10.0.0.1", "10.0.0.2", nullptr},
      {{"10.0.0.0/24"},
       10,
       0,
       nullptr,
       nullptr,
       "range too large: 10.0.0.0/24 has 256 addresses, the limit is 10"},
  };
  for (const auto& c : cases) {
    std::vector<Prefix> ps;
    for (const char* t : c.in) ps.push_back(*ParsePrefix(t));
    auto got = Hosts(ps, c.limit);
    SCOPED_TRACE(c.in.front());
    if (c.error) {
      ASSERT_FALSE(got);
      // Both checks matter: Is shows that callers can still recognise ErrRangeTooLarge after the
      // details were added, and the text shows which prefix or total is blamed.
      EXPECT_TRUE(Is(got.error(), ErrRangeTooLarge));
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The exact count also catches a duplicate, which is_sorted below would accept. The /24 with
    // the /25 inside it must stay at 254.
    ASSERT_EQ(got->size(), c.count);
    EXPECT_EQ(IPv4String(got->front()), c.first);
    EXPECT_EQ(IPv4String(got->back()), c.last);
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
  }
}

// Each text breaks one rule: no length, a length above 32, three octets, an octet above 255,
// letters, an empty length, and a length with a leading zero.
TEST(Sweep, ParsePrefixRefusesWhatIsNoNetwork) {
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0/24", "10.0.0.256/24", "x/24", "10.0.0.0/", "10.0.0.0/08"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  // A /25 leaves 7 host bits, so the final 3 is cleared to 0. ParsePrefix itself keeps the host
  // bits until Masked is called.
  EXPECT_EQ(ParsePrefix("10.1.2.3/25")->Masked().String(), "10.1.2.0/25");
}

TEST(Sweep, LocalPrefixesKeepPrivateNetworksRaisedToSlash24) {
  std::vector<IfaceAddr> addrs = {
      {true, true, "127.0.0.1", 8},            // loopback
      {true, false, "192.168.1.37", 16},       // a /16 is swept as its /24
      {true, false, "10.1.2.3", 25},           // a /25 keeps its length
      {true, false, "8.8.8.8", 24},            // public
      {true, false, "169.254.3.4", 16},        // link-local
      {false, false, "10.9.9.9", 24},          // down
      {true, false, "::ffff:172.16.5.5", -1},  // mapped, mask not contiguous
      {true, false, "192.168.1.99", 24},       // the same /24 again
  };
  std::vector<std::string> got;
  for (const auto& p : localPrefixesOf(addrs)) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.0/24", "10.1.2.0/25", "172.16.5.0/24"}));
}

TEST(Sweep, FirstLineAndEnterprise) {
  // Text is empty here and only Raw is filled, so the line must come from Raw for a text value.
  // The OID value further down is the reverse case and must be read from Text.
  Value two{.OID = "1", .Kind = KindText, .Text = "", .Int = 0, .Raw = "LaserJet 4000\r\nFirmware 1.2"};
  EXPECT_EQ(firstLine(two), "LaserJet 4000");
  Value longv{.OID = "1", .Kind = KindText, .Text = "", .Int = 0, .Raw = std::string(200, 'a')};
  EXPECT_EQ(firstLine(longv), std::string(120, 'a'));
  // 119 ASCII bytes and a two-byte letter: the cut must not split the letter.
  Value utf{.OID = "1", .Kind = KindText, .Text = "", .Int = 0, .Raw = std::string(119, 'b') + "\xC3\xA9xyz"};
  EXPECT_EQ(firstLine(utf), std::string(119, 'b'));
  Value oid{.OID = "1", .Kind = KindOID, .Text = "1.3.6.1", .Int = 0, .Raw = ""};
  EXPECT_EQ(firstLine(oid), "1.3.6.1");

  // The number is found with or without the leading dot, and also when nothing follows it. An OID
  // outside 1.3.6.1.4.1 gives an empty string.
  EXPECT_EQ(EnterpriseOf(".1.3.6.1.4.1.11.2.3.9.1"), "11");
  EXPECT_EQ(EnterpriseOf("1.3.6.1.4.1.2435"), "2435");
  EXPECT_EQ(EnterpriseOf("1.3.6.1.2.1.1"), "");
  EXPECT_EQ(makerOf("11"), "HP");
  EXPECT_EQ(makerOf("18334"), "Konica Minolta");
  EXPECT_EQ(makerOf("99999"), "");
  EXPECT_EQ(enterpriseMakers().size(), 12u);
}

// An agent held in memory: a sorted OID -> value map, answering get, get-next
// and walk as SNMP does.
class MapConn : public Conn {
 public:
  // Copies the entries into a map ordered by Less, since the plain string order of the argument is
  // not OID order. closes may be null; otherwise it must outlive the connection.
  explicit MapConn(std::map<std::string, Value> v, std::atomic<int>* closes = nullptr)
      : v_(v.begin(), v.end()), closes_(closes) {}
  Error Close() override {
    if (closes_) ++*closes_;
    return {};
  }
  // OIDs the agent does not hold are left out of the map and are no error, so a caller has to
  // check for each one.
  Result<std::map<std::string, Value>> Get(const std::vector<std::string>& oids) override {
    std::map<std::string, Value> out;
    for (const auto& o : oids)
      if (auto it = v_.find(o); it != v_.end()) out.emplace(o, it->second);
    return out;
  }
  // The keys are in OID order, so the first one greater than oid is also the nearest. The oid
  // itself need not exist, and an empty optional marks the end of the agent's data.
  Result<std::optional<Value>> Next(const std::string& oid) override {
    for (const auto& [k, v] : v_)
      if (compareOID(k, oid) > 0) return std::optional<Value>(v);
    return std::optional<Value>();
  }
  Result<std::vector<Value>> Walk(const std::string& root) override {
    std::vector<Value> out;
    for (const auto& [k, v] : v_)
      if (under(k, root)) out.push_back(v);
    return out;
  }

 private:
  // Compares OIDs with compareOID because as strings "1.10" would sort before "1.9", and Next and
  // Walk would then answer in the wrong order.
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const { return compareOID(a, b) < 0; }
  };
  std::map<std::string, Value, Less> v_;
  std::atomic<int>* closes_;
};

// The same bytes go into Text and Raw, so a reader of either field sees them.
Value text(const std::string& oid, const std::string& raw) {
  return {oid, KindText, raw, 0, raw};
}
Value oidv(const std::string& oid, const std::string& to) {
  return {oid, KindOID, to, 0, ""};
}

// Builds the answers of one printer, with traps for identify: a description of two lines, an
// interface without an address before the one that has it, a disk before the printer in the device
// table, and blanks around the serial number.
std::map<std::string, Value> printer(const std::string& serial, const std::string& enterprise) {
  std::map<std::string, Value> m;
  // The key is copied from v.OID before v is moved from: std::move is only a cast, and a pair
  // builds its first member first.
  auto add = [&m](Value v) { m.emplace(v.OID, std::move(v)); };
  add(text("1.3.6.1.2.1.1.1.0", "Generic printer\nline two"));
  add(oidv("1.3.6.1.2.1.1.2.0", "1.3.6.1.4.1." + enterprise + ".2.3.9.1"));
  add(text("1.3.6.1.2.1.1.5.0", "PRN-" + serial));
  add(text("1.3.6.1.2.1.2.2.1.6.1", ""));  // no address on the first interface
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  add(text("1.3.6.1.2.1.2.2.1.6.2", std::string("\x00\x1b\xa9\x12\x34\x56", 6)));
  add(oidv("1.3.6.1.2.1.25.3.2.1.2.1", "1.3.6.1.2.1.25.3.1.3"));  // a disk
  // Row 7 is the printer, so the model has to come from the description with the same index 7, not
  // from the first row.
  add(oidv("1.3.6.1.2.1.25.3.2.1.2.7", "1.3.6.1.2.1.25.3.1.5"));  // the printer row
  add(text("1.3.6.1.2.1.25.3.2.1.3.7", "Brother HL-L2350DW series"));
  add(text("1.3.6.1.2.1.43.5.1.1.17.1", " " + serial + " "));
  return m;
}

TEST(Sweep, IdentifyReadsThePrinterAndPassesOverTheSwitch) {
  std::atomic<int> closes = 0;
  std::map<std::string, std::map<std::string, Value>> hosts = {
      {"10.0.0.1", printer("E78234", "2435")},
      {"10.0.0.2",
       {{"1.3.6.1.2.1.1.1.0", text("1.3.6.1.2.1.1.1.0", "a switch")},
        {"1.3.6.1.2.1.44.1.0", text("1.3.6.1.2.1.44.1.0", "past the Printer MIB")}}},
  };
  Dialer dial = [&](const Context&, const std::string& h, const Settings&) -> Result<std::unique_ptr<Conn>> {
    auto it = hosts.find(h);
    if (it == hosts.end()) return Fail(NewError("no answer"));
    return std::unique_ptr<Conn>(new MapConn(it->second, &closes));
  };
  auto f = identify(Background(), "10.0.0.1", DiscoverDefaults(), dial);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Vendor, "Brother");
  EXPECT_EQ(f->Model, "Brother HL-L2350DW series");
  EXPECT_EQ(f->SysDescr, "Generic printer");
  EXPECT_EQ(f->SysName, "PRN-E78234");
  EXPECT_EQ(f->SysObjectID, "1.3.6.1.4.1.2435.2.3.9.1");
  EXPECT_EQ(f->Serial, "E78234");
  EXPECT_EQ(f->MAC, "00:1B:A9:12:34:56");
  EXPECT_FALSE(identify(Background(), "10.0.0.2", DiscoverDefaults(), dial)) << "no Printer MIB";
  EXPECT_FALSE(identify(Background(), "10.0.0.3", DiscoverDefaults(), dial)) << "no answer";
  // Two of the three hosts were opened, the printer and the switch. The third failed to dial and
  // left nothing to close.
  EXPECT_EQ(closes.load(), 2) << "every opened connection is closed";

  // Without a printer row the model is the first line of sysDescr; an unknown
  // enterprise gives no vendor.
  auto bare = printer("X1", "424242");
  // Only the row's type is removed. Its description stays in the agent, so the test also shows
  // that a description is not used unless its row is marked as a printer.
  bare.erase("1.3.6.1.2.1.25.3.2.1.2.7");
  hosts["10.0.0.4"] = bare;
  auto g = identify(Background(), "10.0.0.4", DiscoverDefaults(), dial);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Model, "Generic printer");
  EXPECT_EQ(g->Vendor, "");
}

// Runs the pool three times over one dialer: to the end, cancelled midway, and with a range that
// is refused.
TEST(Sweep, DiscoverSortsByAddressAndStopsAtTheContextsEnd) {
  std::atomic<int> dials = 0;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> cancel_at_40 = false;
  // cancel is a structured binding, so it is captured as a copy of its own instead of through the
  // default capture.
  Dialer dial = [&, cancel = cancel](const Context&, const std::string& h,
                                     const Settings& s) -> Result<std::unique_ptr<Conn>> {
    // The options below leave Settings blank, so these values show that Discover fills in its
    // defaults before dialling.
    EXPECT_EQ(s.Timeout, 800ms);
    EXPECT_EQ(s.Community, "public");
    // The increment is atomic, so exactly one worker gets n == 40 in a run and cancels once.
    int n = ++dials;
    if (n == 40 && cancel_at_40) cancel();
    auto last = std::stoi(h.substr(h.rfind('.') + 1));
    if (last % 3 != 0) return Fail(NewError("silent"));
    return std::unique_ptr<Conn>(new MapConn(printer("S" + std::to_string(last), "11")));
  };
  // Without Names but with Dial: no names.
  auto all = Discover(Background(), prefixes({"10.1.1.0/24"}),
                      {.Settings = {}, .Workers = 8, .MaxHosts = 0, .Dial = dial, .Names = {}});
  EXPECT_FALSE(all.err);
  ASSERT_EQ(all.found.size(), 84u);  // 3, 6, …, 252
  EXPECT_EQ(all.found[0].Host, "10.1.1.3");
  EXPECT_EQ(all.found[3].Host, "10.1.1.12") << "compared as addresses, not as texts";
  EXPECT_TRUE(all.found[0].Names.empty());

  // The counter starts again so that the 40th dial is counted within the second run.
  dials = 0;
  cancel_at_40 = true;
  auto part = Discover(ctx, prefixes({"10.1.1.0/24"}),
                       {.Settings = {},
                        .Workers = 4,
                        .MaxHosts = 0,
                        .Dial = dial,
                        .Names = [](const Context&, const std::string& h) {
                          return std::vector<Name>{{h + ".local", "mdns"}};
                        }});
  EXPECT_TRUE(Is(part.err, ErrCanceled));
  // Hosts already held by the four workers may still be dialled after the 40th, so the bound
  // leaves some room. A full sweep would make 254 dials.
  EXPECT_LT(dials.load(), 50) << "no host handed out after the end";
  ASSERT_FALSE(part.found.empty());
  for (size_t i = 1; i < part.found.size(); ++i)
    EXPECT_LT(*ParseIPv4(part.found[i - 1].Host), *ParseIPv4(part.found[i].Host));
  EXPECT_EQ(part.found[0].Names.at(0).Name, part.found[0].Host + ".local");

  // A /16 has 65536 addresses, far above the default of 1024.
  auto big = Discover(Background(), prefixes({"10.0.0.0/16"}),
                      {.Settings = {}, .Workers = 0, .MaxHosts = 0, .Dial = dial, .Names = {}});
  EXPECT_TRUE(Is(big.err, ErrRangeTooLarge));
}

TEST(Sweep, FoundJsonStaysValidAfterTheCut) {
  // 119 bytes and a three-byte letter make 122. A cut at exactly 120 would keep only the letter's
  // first byte, so firstLine has to go back to 119.
  Value v{.OID = "1", .Kind = KindText, .Text = "", .Int = 0, .Raw = std::string(119, 'c') + "\xE2\x82\xAC"};
  Found f;
  f.Host = "10.0.0.1";
  f.SysDescr = firstLine(v);
  EXPECT_NO_THROW((void)ToJson(f).dump()) << "a split character would make dump() throw";
}

}  // namespace
}  // namespace tarnel::fleet
