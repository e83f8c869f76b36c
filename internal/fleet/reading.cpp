// Reading one printer over SNMP.
#include "internal/fleet/reading.hpp"

#include <algorithm>

#include "internal/base/strutil.hpp"

namespace tarnel::fleet {

namespace {

// Takes one reading of a printer over a Conn: Read dials, asks for the serial number, then runs
// the readers for status, supplies, counters, alerts, display and extra values in turn. A failed
// dial or serial request fails the whole reading, while a later failure only leaves its part empty
// or at default values. Tables are fetched column by column and joined by row index, the part of
// the OID after the column's root. The character set must be found before any text is read, since
// textOf decodes raw bytes with it.
constexpr std::string_view kSerial = "1.3.6.1.2.1.43.5.1.1.17";
constexpr std::string_view kLocalization = "1.3.6.1.2.1.43.5.1.1.2";
constexpr std::string_view kCharset = "1.3.6.1.2.1.43.7.1.1.4";
constexpr std::string_view kDeviceType = "1.3.6.1.2.1.25.3.2.1.2";
constexpr std::string_view kDevicePrinter = "1.3.6.1.2.1.25.3.1.5";
constexpr std::string_view kDeviceStatus = "1.3.6.1.2.1.25.3.2.1.5";
constexpr std::string_view kPrinterStatus = "1.3.6.1.2.1.25.3.5.1.1";
constexpr std::string_view kErrorState = "1.3.6.1.2.1.25.3.5.1.2";
constexpr std::string_view kSupplyColorant = "1.3.6.1.2.1.43.11.1.1.3";
constexpr std::string_view kSupplyClass = "1.3.6.1.2.1.43.11.1.1.4";
constexpr std::string_view kSupplyType = "1.3.6.1.2.1.43.11.1.1.5";
constexpr std::string_view kSupplyDescr = "1.3.6.1.2.1.43.11.1.1.6";
constexpr std::string_view kSupplyUnit = "1.3.6.1.2.1.43.11.1.1.7";
constexpr std::string_view kSupplyMax = "1.3.6.1.2.1.43.11.1.1.8";
constexpr std::string_view kSupplyLevel = "1.3.6.1.2.1.43.11.1.1.9";
constexpr std::string_view kColorantValue = "1.3.6.1.2.1.43.12.1.1.4";
constexpr std::string_view kCounterUnit = "1.3.6.1.2.1.43.10.2.1.3";
constexpr std::string_view kLifeCount = "1.3.6.1.2.1.43.10.2.1.4";
constexpr std::string_view kAlertSeverity = "1.3.6.1.2.1.43.18.1.1.2";
constexpr std::string_view kAlertGroup = "1.3.6.1.2.1.43.18.1.1.4";
constexpr std::string_view kAlertLocation = "1.3.6.1.2.1.43.18.1.1.6";
constexpr std::string_view kAlertCode = "1.3.6.1.2.1.43.18.1.1.7";
constexpr std::string_view kAlertDescr = "1.3.6.1.2.1.43.18.1.1.8";
constexpr std::string_view kDisplay = "1.3.6.1.2.1.43.16.5.1.2";

constexpr int64_t kUnitPercent = 19;
constexpr int64_t kClassReceptacle = 4;
constexpr int64_t kLevelSomeRemaining = -3;

using Column = std::map<std::string, Value>;

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.push_back('.');
  s.append(b);
  return s;
}

// A table column by row index; empty when the walk fails.
Column column(Conn& conn, std::string_view root) {
  Column out;
  auto values = conn.Walk(std::string(root));
  if (!values) return out;
  for (auto& v : *values) {
    // Values outside the root are skipped, and if an index comes twice the first value stays.
    if (under(v.OID, root)) out.emplace(suffix(v.OID, root), std::move(v));
  }
  return out;
}

// A missing cell and a cell holding 0 look the same to the caller.
int64_t intAt(const Column& c, const std::string& idx) {
  auto it = c.find(idx);
  return it == c.end() ? 0 : it->second.Int;
}

// The map orders its keys as text, which puts "1.10" before "1.2"; sorting with compareOID puts
// 1.2 first.
std::vector<std::string> sortedIndexes(const Column& c) {
  std::vector<std::string> idx;
  for (const auto& [k, v] : c) idx.push_back(k);
  std::stable_sort(idx.begin(), idx.end(),
                   [](const std::string& a, const std::string& b) { return compareOID(a, b) < 0; });
  return idx;
}

// A value that is not in the list gives an empty string, not an error.
std::string mapped(int64_t v, std::initializer_list<std::pair<int64_t, std::string_view>> m) {
  for (auto& [k, name] : m) {
    if (k == v) return std::string(name);
  }
  return "";
}

struct Status {
  std::string device, printer;
  std::vector<std::string> errors;
};

// Looks in the device table for the first row whose type is the printer type, then asks for that
// row's three status values in one request. If no such row is found, or the walk fails, row 1 is
// assumed.
Status readStatus(Conn& conn) {
  Status st;
  std::string device = "1";
  Column types = column(conn, kDeviceType);
  for (const auto& idx : sortedIndexes(types)) {
    const Value& v = types.at(idx);
    if (v.Kind == KindOID && trimDot(v.Text) == kDevicePrinter) {
      device = idx;
      break;
    }
  }
  std::string ds = cat(kDeviceStatus, device), ps = cat(kPrinterStatus, device),
              es = cat(kErrorState, device);
  auto got = conn.Get({ds, ps, es});
  if (!got) return st;
  if (auto it = got->find(ds); it != got->end()) {
    st.device =
        mapped(it->second.Int, {{1, "unknown"}, {2, "running"}, {3, "warning"}, {4, "testing"}, {5, "down"}});
  }
  if (auto it = got->find(ps); it != got->end()) {
    st.printer =
        mapped(it->second.Int, {{1, "other"}, {2, "unknown"}, {3, "idle"}, {4, "printing"}, {5, "warmup"}});
  }
  if (auto it = got->find(es); it != got->end()) {
    const std::string& raw = it->second.Raw;
    const auto& names = detectedErrorNames();
    for (size_t bit = 0; bit < names.size(); ++bit) {
      size_t byte = bit / 8;
      // Bits count from the top of each byte: bit 9 is tested in byte 1 with mask 0x40. Bits
      // beyond the end of a short value count as clear.
      if (byte < raw.size() && (static_cast<unsigned char>(raw[byte]) & (0x80 >> (bit % 8)))) {
        st.errors.push_back(names[bit]);
      }
    }
  }
  return st;
}

// The description column decides which rows exist; the other columns only fill in fields, so a
// supply without a description is not reported.
std::vector<Supply> readSupplies(Conn& conn, int charset) {
  std::vector<Supply> out;
  Column descr = column(conn, kSupplyDescr);
  // Returns before the seven further walks when there is nothing to join them to.
  if (descr.empty()) return out;
  Column type = column(conn, kSupplyType);
  Column cls = column(conn, kSupplyClass);
  Column unit = column(conn, kSupplyUnit);
  Column max = column(conn, kSupplyMax);
  Column level = column(conn, kSupplyLevel);
  Column colorant = column(conn, kSupplyColorant);
  Column colorants = column(conn, kColorantValue);
  const auto& kinds = supplyKinds();
  for (const auto& [idx, d] : descr) {
    Supply s;
    s.Index = idx;
    s.Description = textOf(d, charset);
    s.Max = intAt(max, idx);
    s.Level = intAt(level, idx);
    auto kind = kinds.find(intAt(type, idx));
    s.Kind = kind == kinds.end() ? "other" : kind->second;
    s.Receptacle = intAt(cls, idx) == kClassReceptacle;
    if (int64_t ci = intAt(colorant, idx); ci > 0) {
      // The colorant table is indexed by device and colorant number. Supply 1.3 with colorant 2
      // belongs to device 1, so its colour is looked up at 1.2.
      std::string device = idx.substr(0, idx.find('.'));
      if (auto it = colorants.find(cat(device, std::to_string(ci))); it != colorants.end()) {
        s.Colour = normaliseColour(it->second.Text);
      }
    }
    // Reached when there is no colorant, no row for it, or a colour name that was not recognised.
    // A description such as "Black Toner" then still gives black.
    if (s.Colour.empty()) s.Colour = colourFromText(s.Description);
    // This level says that something is left but not how much, so the flag is set and no
    // percentage is worked out.
    if (s.Level == kLevelSomeRemaining) {
      s.SomeRemaining = true;
    } else {
      s.Percent = supplyPercent(intAt(unit, idx), s.Max, s.Level);
    }
    out.push_back(std::move(s));
  }
  // Rows were built in the map's text order; this puts them in numeric index order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Supply& a, const Supply& b) { return compareOID(a.Index, b.Index) < 0; });
  return out;
}

// The life count column decides the rows. A marker without a unit, or with one other than 7 or 8,
// is still reported, with the unit "other".
std::vector<Counter> readCounters(Conn& conn) {
  std::vector<Counter> out;
  Column count = column(conn, kLifeCount);
  Column unit = column(conn, kCounterUnit);
  for (const auto& idx : sortedIndexes(count)) {
    Counter c;
    c.Marker = idx;
    c.Value = count.at(idx).Int;
    auto u = unit.find(idx);
    c.Unit = u == unit.end()      ? "other"
             : u->second.Int == 7 ? "impressions"
             : u->second.Int == 8 ? "sheets"
                                  : "other";
    out.push_back(std::move(c));
  }
  return out;
}

// The severity column decides the rows; an alert missing from the other columns is kept with code,
// location or group unset or 0.
std::vector<Alert> readAlerts(Conn& conn, int charset) {
  std::vector<Alert> out;
  Column severity = column(conn, kAlertSeverity);
  if (severity.empty()) return out;
  Column group = column(conn, kAlertGroup);
  Column location = column(conn, kAlertLocation);
  Column code = column(conn, kAlertCode);
  Column descr = column(conn, kAlertDescr);
  const auto& names = alertNames();
  const auto& groups = alertGroups();
  for (const auto& idx : sortedIndexes(severity)) {
    Alert a;
    int64_t sv = severity.at(idx).Int;
    a.Severity = sv == 3 ? "critical" : (sv == 4 || sv == 5) ? "warning" : "other";
    if (auto g = groups.find(intAt(group, idx)); g != groups.end()) a.Group = g->second;
    a.Code = intAt(code, idx);
    a.Location = intAt(location, idx);
    if (auto n = names.find(a.Code); n != names.end()) a.Name = n->second;
    if (auto d = descr.find(idx); d != descr.end()) a.Description = textOf(d->second, charset);
    out.push_back(std::move(a));
  }
  return out;
}

// OIDs are trimmed both for the request and for the lookup, so the two forms agree. Two names for
// one OID share a single request entry and both get its value; a name whose OID brought no answer
// is left out of the result.
std::map<std::string, std::string> readExtra(Conn& conn, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> out;
  std::vector<std::string> oids;
  for (const auto& [name, oid] : extra) {
    std::string t = trimDot(oid);
    if (std::find(oids.begin(), oids.end(), t) == oids.end()) oids.push_back(t);
  }
  auto got = conn.Get(oids);
  if (!got) return out;
  for (const auto& [name, oid] : extra) {
    if (auto it = got->find(trimDot(oid)); it != got->end()) out[name] = extraValue(it->second);
  }
  return out;
}

}  // namespace

// Works in two steps: the first localization row gives an index and a charset number, which
// together address the charset cell. With row suffix 1 and value 2, it reads kCharset followed by
// .1.2. Any failure on the way gives 0.
int panelCharset(Conn& conn) {
  auto loc = conn.Next(std::string(kLocalization));
  // Next returns whatever follows in the printer's tree, so a printer without this column may
  // answer with a value from another one; the check against the root rejects that.
  if (!loc || !*loc || !under((*loc)->OID, kLocalization) || (*loc)->Int <= 0) return 0;
  std::string oid = cat(cat(kCharset, suffix((*loc)->OID, kLocalization)), std::to_string((*loc)->Int));
  auto got = conn.Get({oid});
  if (!got) return 0;
  auto it = got->find(oid);
  if (it == got->end()) return 0;
  int64_t cs = it->second.Int;
  // The range check comes before the cast, so a larger number gives 0 instead of being cut down to
  // some other charset.
  return cs > 0 && cs <= INT32_MAX ? static_cast<int>(cs) : 0;
}

// Raw bytes win when present, because only they can be decoded with the printer's charset.
std::string textOf(const Value& v, int charset) {
  return v.Raw.empty() ? clean(v.Text) : decodeText(v.Raw, charset);
}

// Returns an empty string for placeholders that are not serial numbers, so callers can treat empty
// as "no serial".
std::string cleanSerial(std::string_view text) {
  std::string s(strutil::TrimSpace(text));
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  // Trims again because spaces may stand inside the quotes: " N/A " in quotes becomes N/A and is
  // then rejected below.
  s = std::string(strutil::TrimSpace(std::string_view(s).substr(b, e - b)));
  std::string l = strutil::ToLower(s);
  if (l.empty() || l == "na" || l == "n/a" || l == "none" || l == "null" || l == "unknown" ||
      l == "not available") {
    return "";
  }
  // A serial of zeros only, such as 0000, is a placeholder too; 00123 keeps its leading zeros.
  if (s.find_first_not_of('0') == std::string::npos) return "";
  return s;
}

// Orders OIDs component by component as numbers and returns -1, 0 or 1. A leading dot makes no
// difference where trimDot removes it.
int compareOID(std::string_view a, std::string_view b) {
  std::string x = trimDot(a), y = trimDot(b);
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  // A component as a number of any size: its digits without leading zeros.
  auto number = [](std::string_view p) -> std::string_view {
    // An empty or non-numeric component gives the same result as 0, so it sorts with the zeros.
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return "";
    size_t nz = p.find_first_not_of('0');
    return nz == std::string_view::npos ? "" : p.substr(nz);
  };
  // The parts are views into x and y, which must therefore live as long as they do.
  auto pa = split(x), pb = split(y);
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view u = number(pa[i]), v = number(pb[i]);
    // Without leading zeros the longer number is the larger, so 10 comes after 9; only equal
    // lengths need comparing digit by digit.
    if (u.size() != v.size()) return u.size() < v.size() ? -1 : 1;
    if (int c = u.compare(v); c != 0) return c < 0 ? -1 : 1;
  }
  // All shared components are equal, so the shorter OID comes first: 1.2 before 1.2.0.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// An empty result means no usable colour, which lets readSupplies fall back on the description.
std::string normaliseColour(std::string_view text) {
  std::string t = strutil::ToLower(strutil::TrimSpace(text));
  if (t.empty() || t == "none" || t == "other" || t == "unknown") return "";
  return colourFromText(t);
}

// Finds a word anywhere in the text, and the order of the list decides between several:
// "Cyan/Black" gives black. The text is lowered first, so the words in the list must be in lower
// case.
std::string colourFromText(std::string_view text) {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kColours = {
      {"black", {"black", "negro", "schwarz", "noir", "nero"}},
      {"cyan", {"cyan", "cian"}},
      {"magenta", {"magenta"}},
      {"yellow", {"yellow", "amarillo", "gelb", "jaune", "giallo"}},
  };
  std::string t = strutil::ToLower(text);
  for (const auto& [colour, words] : kColours) {
    for (const auto& w : words) {
      if (t.find(w) != std::string::npos) return colour;
    }
  }
  return "";
}

// No value means the percentage is unknown, which is not the same as 0, an empty supply.
std::optional<int> supplyPercent(int64_t unit, int64_t max, int64_t level) {
  if (level < 0) return std::nullopt;
  // With this unit the level already is the percentage, so max is not used; anything above 100
  // becomes 100.
  if (unit == kUnitPercent) return static_cast<int>(std::min<int64_t>(level, 100));
  if (max <= 0) return std::nullopt;
  // A level above the maximum is full. Clamping first and multiplying in 128
  // bits keeps a faulty printer's 64-bit level from overflowing.
  __extension__ typedef unsigned __int128 u128;
  int64_t l = std::min(level, max);
  // Rounds down: level 30 of 120 gives 25, and level 1 of 300 gives 0.
  return static_cast<int>(static_cast<u128>(l) * 100 / static_cast<u128>(max));
}

// Text values holding binary bytes are written as hex, so bytes 00 1f become "hex:001f";
// everything else keeps its Text.
std::string extraValue(const Value& v) {
  if (v.Kind == KindText && !v.Raw.empty() && !isText(v.Raw)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "hex:";
    for (unsigned char b : v.Raw) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    return out;
  }
  return v.Text;
}

// Trailing NULs are ignored as padding, so an empty or all-NUL value counts as text. Tab, line
// feed and carriage return are allowed, as are bytes from 0x80 up, which occur in many character
// sets.
bool isText(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  for (unsigned char b : bytes) {
    if (b <= 0x08 || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F) || b == 0x7F) return false;
  }
  return true;
}

Result<Reading> Read(const Context& ctx, const std::string& host, const ReadOptions& opt) {
  Settings s = opt.Settings.withDefaults(ReadDefaults());
  auto dialed = opt.Dial ? opt.Dial(ctx, host, s) : liveDial(ctx, host, s);
  if (!dialed) return Fail(dialed.error());
  std::unique_ptr<Conn> conn = std::move(*dialed);
  // Declared after conn and so destroyed before it: the connection is closed on every return below
  // while the object still exists.
  struct Closer {
    Conn& c;
    ~Closer() { (void)c.Close(); }  // the reading is taken: a failed close loses nothing
  } closer{*conn};

  Reading r;
  r.Host = host;
  r.At = opt.Now ? opt.Now() : Now();

  auto serial = conn->Next(std::string(kSerial));
  if (!serial) return Fail(serial.error());
  // An answer outside the serial column leaves Serial empty but does not fail the reading.
  if (*serial && under((*serial)->OID, kSerial)) r.Serial = cleanSerial((*serial)->Text);

  int charset = panelCharset(*conn);
  Status st = readStatus(*conn);
  r.DeviceStatus = std::move(st.device);
  r.PrinterStatus = std::move(st.printer);
  r.Errors = std::move(st.errors);
  r.Supplies = readSupplies(*conn, charset);
  r.Counters = readCounters(*conn);
  r.Alerts = readAlerts(*conn, charset);
  if (auto display = conn->Walk(std::string(kDisplay))) {
    for (const auto& v : *display) {
      // Empty lines are dropped, so a position in Display is not the row number on the printer.
      if (std::string t = textOf(v, charset); !t.empty()) r.Display.push_back(std::move(t));
    }
  }
  if (!opt.Extra.empty()) r.Extra = readExtra(*conn, opt.Extra);
  return r;
}

}  // namespace tarnel::fleet
