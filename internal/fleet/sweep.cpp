/*
 * Sweeps IPv4 ranges for devices that answer SNMP with printer data and describes each one found.
 * Prefixes come from text or from the machine's own interfaces; Hosts expands them into a sorted,
 * limited address list. Discover shares that list among worker threads, which call identify for
 * one address at a time and collect the results under a mutex. identify first asks for anything in
 * the printer subtree and gives up on a device without it, so the other queries go to printers
 * only.
 */
#include "internal/fleet/sweep.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/strutil.hpp"
#include "internal/fleet/names.hpp"
#include "internal/fleet/reading.hpp"

namespace tarnel::fleet {

namespace {

// Lengths 0 and 32 are handled apart because shifting a 32-bit value by 32 is undefined. For 24, 1
// << 8 is 256, less one is 0xFF, and inverted it is 0xFFFFFF00.
uint32_t maskOf(int len) {
  return len <= 0 ? 0 : len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - len)) - 1);
}

bool privateV4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

const char* kPrinterRoot = "1.3.6.1.2.1.43";
const char* kSerialColumn = "1.3.6.1.2.1.43.5.1.1.17";
const char* kDeviceType = "1.3.6.1.2.1.25.3.2.1.2";
// Ends in a dot, unlike the other roots, because printerModel appends a row index to it.
const char* kDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3.";
const char* kDevicePrinter = "1.3.6.1.2.1.25.3.1.5";
const char* kPhysAddress = "1.3.6.1.2.1.2.2.1.6";
const char* kSysObjectID = "1.3.6.1.2.1.1.2.0";
const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
const char* kSysName = "1.3.6.1.2.1.1.5.0";

}  // namespace

Prefix Prefix::Masked() const {
  Prefix p = *this;
  if (V4) p.Addr &= maskOf(Len);
  return p;
}

std::string Prefix::String() const {
  return V4 ? fmt::format("{}/{}", IPv4String(Addr), Len) : Text;
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto cut = strutil::Cut(text, "/");
  if (!cut) return Fail(Errorf("netip.ParsePrefix(%q): no '/'", std::string(text)));
  auto [addr, len_text] = *cut;
  int len = -1;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  // The number must reach the end of the text and have no leading zero: "24x" and "08" are
  // refused, a lone "0" passes.
  bool len_ok = ec == std::errc() && end == len_text.data() + len_text.size() && !len_text.empty() &&
                (len_text.size() == 1 || len_text[0] != '0');
  if (addr.find(':') != std::string_view::npos && addr.find('.') == std::string_view::npos) {
    // IPv6: kept as text; it is never swept.
    if (!len_ok || len > 128 || addr.find_first_not_of("0123456789abcdefABCDEF:") != std::string_view::npos)
      return Fail(Errorf("netip.ParsePrefix(%q): bad IPv6 prefix", std::string(text)));
    return Prefix{.V4 = false, .Addr = 0, .Len = len, .Text = std::string(text)};
  }
  auto a = ParseIPv4(addr);
  if (!a) return Fail(Errorf("netip.ParsePrefix(%q): bad address", std::string(text)));
  if (!len_ok || len > 32)
    return Fail(Errorf("netip.ParsePrefix(%q): bad bits after slash", std::string(text)));
  return Prefix{.V4 = true, .Addr = *a, .Len = len, .Text = {}};
}

std::vector<Prefix> localPrefixesOf(const std::vector<IfaceAddr>& addrs) {
  std::vector<Prefix> out;
  for (const auto& ia : addrs) {
    if (!ia.Up || ia.Loopback) continue;
    auto a = ParseIPv4(ia.Addr);
    if (!a || !privateV4(*a)) continue;
    int len = ia.MaskLen < 24 ? 24 : ia.MaskLen;
    Prefix p = Prefix{.V4 = true, .Addr = *a, .Len = std::min(len, 32), .Text = {}}.Masked();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<Prefix> LocalPrefixes() {
  return localPrefixesOf(interfaceAddrs());
}

Result<std::vector<uint32_t>> Hosts(const std::vector<Prefix>& prefixes, int limit) {
  if (limit <= 0) limit = 1024;
  std::set<uint32_t> seen;
  for (const auto& raw : prefixes) {
    if (!raw.V4) continue;
    Prefix p = raw.Masked();
    uint64_t n = uint64_t{1} << (32 - p.Len);
    // Checked before the addresses are listed, so a /8 is refused without inserting 16777216
    // entries. The extra 2 leaves room for the network and broadcast addresses: a /24 has 256 but
    // passes a limit of 254.
    if (seen.size() + n > uint64_t(limit) + 2)
      return Fail(Errorf("%w: %s has %d addresses, the limit is %d", ErrRangeTooLarge, p.String(), int64_t(n),
                         limit));
    uint64_t first = p.Addr, last = uint64_t(p.Addr) + n - 1;
    // The network and broadcast addresses are dropped, so a /30 keeps two hosts. A /31 or /32 has
    // neither and keeps its addresses.
    if (p.Len < 31) ++first, --last;
    for (uint64_t a = first; a <= last; ++a) seen.insert(uint32_t(a));
  }
  // The margin of 2 above can let too many through: three separate /31 prefixes pass with a limit
  // of 4, and their 6 addresses are caught here.
  if (seen.size() > size_t(limit))
    return Fail(Errorf("%w: %d addresses, the limit is %d", ErrRangeTooLarge, int64_t(seen.size()), limit));
  return std::vector<uint32_t>(seen.begin(), seen.end());
}

Settings DiscoverDefaults() {
  return Settings{"public", 161, std::chrono::milliseconds(800), 0};
}

DiscoverResult Discover(const Context& ctx, const std::vector<Prefix>& prefixes, const DiscoverOptions& opt) {
  auto hosts = Hosts(prefixes, opt.MaxHosts);
  if (!hosts) return {{}, hosts.error()};
  Settings s = opt.Settings.withDefaults(DiscoverDefaults());
  NameFunc names = opt.Names;
  // With a dialer supplied by the caller and no name function, no names are looked up, so a
  // replaced network is not bypassed.
  if (!names && !opt.Dial) names = [](const Context& c, const std::string& h) { return Names(c, h); };
  int workers = opt.Workers < 1 ? 32 : opt.Workers;

  // The queue has no buffer: a worker takes the next address only when it is
  // free, and none is handed out after the context ended.
  std::mutex mu;
  // mu guards next and found. The queries run outside the lock, so one slow host does not hold up
  // the others; opt.Dial and names must therefore allow concurrent calls.
  size_t next = 0;
  std::vector<std::pair<uint32_t, Found>> found;
  auto work = [&] {
    for (;;) {
      uint32_t addr;
      {
        std::lock_guard lock(mu);
        if (next >= hosts->size() || ctx.Done()) return;
        addr = (*hosts)[next++];
      }
      std::string host = IPv4String(addr);
      auto f = identify(ctx, host, s, opt.Dial);
      if (!f) continue;
      if (names) f->Names = names(ctx, host);
      std::lock_guard lock(mu);
      found.emplace_back(addr, std::move(*f));
    }
  };
  std::vector<std::thread> pool;
  int n = std::min<int>(workers, std::max<size_t>(hosts->size(), 1));
  pool.reserve(n);
  for (int i = 0; i < n; ++i) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  DiscoverResult out;
  out.found.reserve(found.size());
  for (auto& [_, f] : found) out.found.push_back(std::move(f));
  // If the context ended midway, the devices found so far are returned together with its error.
  out.err = ctx.Err();
  return out;
}

std::optional<Found> identify(const Context& ctx, const std::string& host, const Settings& s,
                              const Dialer& dial) {
  auto conn = dial ? dial(ctx, host, s) : liveDial(ctx, host, s);
  if (!conn) return std::nullopt;
  Conn& c = **conn;
  auto closeConn = [&c] {
    // The identification is over either way; a failed close loses nothing.
    if (Error e = c.Close()) return;
  };
  auto root = c.Next(kPrinterRoot);
  // Next returns whatever follows the root, possibly from a later subtree, so the answer counts
  // only if its OID lies under the root. From here on, a failed query just leaves its field empty.
  if (!root || !*root || !under((*root)->OID, kPrinterRoot)) {
    closeConn();
    return std::nullopt;
  }
  Found f;
  f.Host = host;
  if (auto sys = c.Get({kSysObjectID, kSysDescr, kSysName})) {
    if (auto it = sys->find(kSysObjectID); it != sys->end()) f.SysObjectID = trimDot(it->second.Text);
    if (auto it = sys->find(kSysDescr); it != sys->end()) f.SysDescr = firstLine(it->second);
    if (auto it = sys->find(kSysName); it != sys->end()) f.SysName = it->second.Text;
  }
  f.Vendor = makerOf(EnterpriseOf(f.SysObjectID));
  if (auto serial = c.Next(kSerialColumn); serial && *serial && under((*serial)->OID, kSerialColumn))
    f.Serial = cleanSerial((*serial)->Text);
  f.Model = printerModel(c);
  if (f.Model.empty()) f.Model = f.SysDescr;
  if (auto walk = c.Walk(kPhysAddress)) {
    for (const auto& v : *walk) {
      if (std::string mac = hexMAC(v.Raw); !mac.empty()) {
        f.MAC = mac;
        break;
      }
    }
  }
  closeConn();
  return f;
}

// Finds the row whose device type is printer and reads the description in the same row: type at
// ...3.2.1.2.2 leads to ...3.2.1.3.2. A row whose description is not returned is passed over, but
// an empty one ends the search.
std::string printerModel(Conn& conn) {
  auto types = conn.Walk(kDeviceType);
  if (!types) return "";
  for (const auto& v : *types) {
    if (v.Kind != KindOID || trimDot(v.Text) != kDevicePrinter) continue;
    std::string oid = kDeviceDescr + suffix(v.OID, kDeviceType);
    auto got = conn.Get({oid});
    if (!got) continue;
    auto it = got->find(oid);
    if (it == got->end()) continue;
    if (std::string m = firstLine(it->second); !m.empty()) return m;
    return "";
  }
  return "";
}

std::string firstLine(const Value& v) {
  std::string_view src = v.Raw.empty() ? std::string_view(v.Text) : std::string_view(v.Raw);
  // The line is taken before control characters go, so cut at the first line
  // feed of the raw bytes (a byte 0x0A is a line feed in every charset decoded).
  std::string_view line = src.substr(0, src.find('\n'));
  std::string text = decodeText(line, 0);
  // The limit counts bytes. If a two-byte character occupies bytes 119 and 120, the cut moves back
  // from 120 to 119 and the whole character goes.
  if (text.size() > 120) {
    // Cut at a character boundary so the result stays valid UTF-8.
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = std::string(strutil::TrimSpace(std::string_view(text).substr(0, cut)));
  }
  return text;
}

// Takes the number after the enterprises prefix: "1.3.6.1.4.1.11.2.3" gives "11". Without a
// further dot the whole rest is returned, and an OID outside the prefix gives an empty string.
std::string EnterpriseOf(std::string_view oid) {
  std::string o = trimDot(oid);
  constexpr std::string_view pre = "1.3.6.1.4.1.";
  if (!std::string_view(o).starts_with(pre)) return "";
  std::string rest = o.substr(pre.size());
  return rest.substr(0, rest.find('.'));
}

const std::vector<std::pair<std::string, std::string>>& enterpriseMakers() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"11", "HP"},        {"253", "Xerox"},  {"367", "Ricoh"},    {"641", "Lexmark"},
      {"1129", "Toshiba"}, {"1248", "Epson"}, {"1347", "Kyocera"}, {"1602", "Canon"},
      {"2001", "OKI"},     {"2385", "Sharp"}, {"2435", "Brother"}, {"18334", "Konica Minolta"},
  };
  return table;
}

// The number is compared as text, so it must come without leading zeros, and an unlisted one gives
// an empty vendor.
std::string makerOf(std::string_view enterprise) {
  for (const auto& [n, m] : enterpriseMakers())
    if (n == enterprise) return m;
  return "";
}

}  // namespace tarnel::fleet
