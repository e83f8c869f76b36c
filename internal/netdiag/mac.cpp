/*
 * Finds MAC addresses in the text of neighbour tables, brings them to one spelling, and compares
 * and labels them. ParseNetNeighbor reads JSON and ParseArp plain lines; both pass what they find
 * to NormalizeMAC, on which SameMAC, Private and Vendor also rest. An empty string stands for no
 * usable address throughout, so callers test for that and not for an error.
 */
#include <re2/re2.h>

#include <cstdint>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/strutil.hpp"
#include "internal/netdiag/netdiag.hpp"

namespace tarnel::netdiag {

namespace {

// Vendor compares these with the first eight characters of a normalized address, so a prefix must
// be lower case, two digits a group, with colons.
const std::pair<const char*, const char*> kMakers[] = {
    {"00:80:77", "Brother"},
    {"00:1b:a9", "Brother"},
    {"30:05:5c", "Brother"},
    {"3c:2a:f4", "Brother"},
    {"00:20:6b", "Konica Minolta"},
    {"00:1c:42", "Parallels (máquina virtual)"},
    {"00:50:56", "VMware (máquina virtual)"},
    {"00:0c:29", "VMware (máquina virtual)"},
    {"00:05:69", "VMware (máquina virtual)"},
    {"08:00:27", "VirtualBox (máquina virtual)"},
    {"b8:27:eb", "Raspberry Pi"},
    {"dc:a6:32", "Raspberry Pi"},
    {"3c:22:fb", "Apple"},
    {"00:1b:63", "Apple"},
    {"f0:18:98", "Apple"},
    {"a4:83:e7", "Apple"},
    {"28:cf:e9", "Apple"},
};

// Compiled once, on first use. Groups may have a single digit, as in 0:1b:63:a:b:c; NormalizeMAC
// pads them afterwards.
const RE2& macPattern() {
  static const RE2 re("(?i)\\b((?:[0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2})\\b");
  return re;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

nlohmann::ordered_json ToJson(const Seen& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.MAC.empty()) j["mac"] = s.MAC;
  j["reachable"] = s.Reachable;
  return j;
}

// Takes six groups of one or two digits, or twelve digits in a row: "0-1B-63-A-B-C" and
// "001b630a0b0c" both give "00:1b:63:0a:0b:0c".
std::string NormalizeMAC(std::string_view text) {
  text = strutil::TrimSpace(text);
  if (text.empty()) return "";
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : text) {
    if (c == ':' || c == '-' || c == '.') {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next group.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  if (pieces.size() == 1 && pieces[0].size() == 12) {
    // Copied first, because clearing pieces destroys the string being cut up.
    std::string one = pieces[0];
    pieces.clear();
    for (size_t i = 0; i < 12; i += 2) pieces.push_back(one.substr(i, 2));
  }
  if (pieces.size() != 6) return "";
  std::string out;
  for (auto& p : pieces) {
    if (p.empty() || p.size() > 2) return "";
    for (char c : p)
      if (hexDigit(c) < 0) return "";
    // Padding keeps the result at 17 characters, which the text comparisons and the fixed offsets
    // in Private and Vendor rely on.
    if (p.size() == 1) p = "0" + p;
    if (!out.empty()) out.push_back(':');
    out += strutil::ToLower(p);
  }
  // Neither the all-zero nor the broadcast address identifies a device, so both count as none.
  if (out == "00:00:00:00:00:00" || out == "ff:ff:ff:ff:ff:ff") return "";
  return out;
}

bool SameMAC(std::string_view a, std::string_view b) {
  std::string x = NormalizeMAC(a);
  // Without the emptiness check, two unreadable addresses would count as the same.
  return !x.empty() && x == NormalizeMAC(b);
}

bool Private(std::string_view mac) {
  std::string m = NormalizeMAC(mac);
  if (m.empty()) return false;
  // The second digit holds the low half of the first byte, where bit 0x2 marks a locally
  // administered address: "da" has it (a is 1010), "3c" does not (c is 1100).
  return (hexDigit(m[1]) & 0x2) != 0;
}

std::string Vendor(std::string_view mac) {
  std::string m = NormalizeMAC(mac);
  if (m.empty()) return "";
  for (auto [prefix, maker] : kMakers)
    if (m.compare(0, 8, prefix) == 0) return maker;
  return Private(m) ? "dirección privada (móvil o portátil)" : "";
}

// Returns the first usable address. A malformed entry met before that makes the whole result
// empty; entries after it are not examined.
std::string ParseNetNeighbor(std::string_view output) {
  output = strutil::TrimSpace(output);
  if (output.empty()) return "";
  json::Value doc = json::Value::parse(output, nullptr, false);
  if (doc.is_discarded()) return "";
  std::vector<json::Value> entries;
  if (output.front() == '[') {
    if (!doc.is_array()) return "";
    for (auto& e : doc) entries.push_back(e);
  } else {
    // A lone object is wrapped so that one loop serves both shapes; a bare scalar gets here too
    // and is turned away by the object check.
    entries.push_back(doc);
  }
  for (const auto& e : entries) {
    if (!e.is_object()) return "";  // not an entry: the text does not decode
    std::string state;
    if (auto it = e.find("State"); it != e.end()) {
      if (it->is_number())
        state = std::to_string(it->get<int64_t>());
      else if (it->is_string())
        state = it->get<std::string>();
      else if (!it->is_null())
        return "";
    }
    state = strutil::ToLower(strutil::TrimSpace(state));
    // Numeric states were turned into text, so one test covers both spellings. A missing or null
    // state leaves the string empty and the entry is kept.
    if (state == "unreachable" || state == "incomplete" || state == "0" || state == "1") continue;
    std::string addr;
    if (auto it = e.find("LinkLayerAddress"); it != e.end()) {
      if (it->is_string())
        addr = it->get<std::string>();
      else if (!it->is_null())
        return "";
    }
    if (std::string m = NormalizeMAC(addr); !m.empty()) return m;
  }
  return "";
}

std::string ParseArp(std::string_view output, std::string_view address) {
  for (const auto& line : strutil::Split(output, "\n")) {
    bool has = false;
    std::string field;
    auto flush = [&] {
      if (!field.empty() && field == address) has = true;
      field.clear();
    };
    for (char c : line) {
      if (c == '\t' || c == ' ' || c == '(' || c == ')' || c == '\r')
        flush();
      else
        field.push_back(c);
    }
    // The last field has no separator after it to flush it.
    flush();
    if (!has) continue;
    std::string match;
    // A line that names the address but has no MAC is passed over; the first with one decides,
    // even if it normalizes to nothing.
    if (RE2::PartialMatch(line, macPattern(), &match)) return NormalizeMAC(match);
  }
  return "";
}

}  // namespace tarnel::netdiag
