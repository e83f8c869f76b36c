/*
 * Lists the computer's printers through a PowerShell query and guesses a kind for each from words
 * in its name and driver. Enumerate runs the script, and parseEnumerate decodes the rows, leaves
 * out names that Ours recognises and lets KindFor weigh the words against what NetworkPort says of
 * the port. parseEnumerate reports a failure as an error, while Enumerate turns it into an empty
 * list.
 */
#include "internal/print/queues.hpp"

#include <chrono>

#include "internal/base/strutil.hpp"
#include "internal/print/patterns.hpp"
#include "internal/print/powershell.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

json::Ordered Info::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["Name"] = Name;
  o["Kind"] = Kind;
  o["Default"] = Default;
  o["Capabilities"] = Capabilities.ToJson();
  return o;
}

// The selected property names are the keys decodeRow reads, so both must change together.
std::string enumerateScript() {
  return "Get-CimInstance Win32_Printer | Select-Object Name, DriverName, PortName, Default | ConvertTo-Json "
         "-Compress";
}

namespace {

struct Row {
  std::string Name, DriverName, PortName;
  bool Default = false;
};

Error decodeRow(const json::Value& v, Row& r) {
  if (Error e = json::Get(v, "Name", r.Name)) return e;
  if (Error e = json::Get(v, "DriverName", r.DriverName)) return e;
  if (Error e = json::Get(v, "PortName", r.PortName)) return e;
  return json::Get(v, "Default", r.Default);
}

}  // namespace

Result<std::vector<Info>> parseEnumerate(std::string_view out) {
  auto rows = psRows(out);
  if (!rows) return Fail(rows.error());
  std::vector<Info> list;
  for (const auto& v : *rows) {
    Row r;
    // One row that cannot be decoded fails the whole list.
    if (Error e = decodeRow(v, r)) return Fail(e);
    if (r.Name.empty() || Ours(r.Name)) continue;
    list.push_back({.Name = r.Name,
                    .Kind = KindFor(r.Name, r.DriverName, NetworkPort(r.PortName)),
                    .Default = r.Default,
                    .Capabilities = {}});
  }
  return list;
}

// An empty result can mean no printers, a failed or late script, or unreadable output; callers
// cannot tell which.
std::vector<Info> Enumerate() {
  auto [ctx, cancel] = WithTimeout(Background(), 40s);
  PsResult r = ps(ctx, enumerateScript());
  cancel();
  if (r.Failure) return {};
  auto list = parseEnumerate(r.Out);
  if (!list) return {};
  return std::move(*list);
}

namespace {

struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> words;
};

// The first row with a match wins, so order matters: "Xerox label printer" is a label printer, not
// a laser. Words must be lower case, like the text they are sought in.
const std::vector<KindRow>& kindTable() {
  static const std::vector<KindRow> table = {
      {"virtual", {"morvik"}},
      {"pdf", {"pdf", "xps", "onenote", "fax"}},
      {"label", {"label", "zebra", "dymo", "brother ql"}},
      {"laser", {"laser", "laserjet", "hl-", "kyocera", "ricoh", "konica", "xerox"}},
      {"inkjet", {"inkjet", "deskjet", "officejet", "pixma", "epson", "envy"}},
  };
  return table;
}

}  // namespace

// A word may span name and driver: "Brother" with driver "QL-700" contains "brother ql".
std::string KindOf(std::string_view name, std::string_view driver) {
  std::string text = strutil::ToLower(std::string(name) + " " + std::string(driver));
  for (const auto& row : kindTable()) {
    for (auto w : row.words) {
      if (text.find(w) != std::string::npos) return std::string(row.kind);
    }
  }
  return "unknown";
}

// On a network port, "Oficina" with an XPS driver becomes unknown, while "Laser Oficina" becomes
// laser.
std::string KindFor(std::string_view name, std::string_view driver, bool network) {
  std::string kind = KindOf(name, driver);
  if (network && kind == "pdf") {
    // A network device whose driver calls itself after PDF or XPS.
    kind = KindOf(name, "");
    if (kind == "pdf") kind = "unknown";
  }
  return kind;
}

bool NetworkPort(std::string_view port) {
  std::string p = strutil::ToUpper(strutil::TrimSpace(port));
  if (p.starts_with("IP_") || p.starts_with("WSD-") || p.starts_with("HTTP")) return true;
  if (IsIP(p)) return true;
  auto last = p.rfind('_');
  return last != std::string::npos && last > 0 && IsIP(std::string_view(p).substr(0, last));
}

// Matches only at the start of the trimmed name, whereas OursByPlace accepts its words anywhere in
// a text.
bool Ours(std::string_view name) {
  std::string n = strutil::ToLower(strutil::TrimSpace(name));
  return n.starts_with("morvik_tarnel") || n.starts_with("morvik tarnel") ||
         n.starts_with("tarnel local printer");
}

bool OursByPlace(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (strutil::ToLower(t).find("morvik tarnel") != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarnel::print
