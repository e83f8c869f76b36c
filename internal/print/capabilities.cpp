/*
 * Lists the computer's Windows printers together with what each can do. EnumerateWithCaps runs one
 * PowerShell script, parseWindowsPrinters turns its JSON rows into winPrinter values, and capsOf
 * draws from each what the driver says. Where host() finds a network address, the printer itself
 * is asked too, first over IPP and then, if the serial is still unknown, over SNMP. When the
 * script fails or its answer cannot be read, the plain list from Enumerate is returned instead.
 */
#include "internal/print/capabilities.hpp"

#include <re2/re2.h>

#include <chrono>
#include <map>

#include "internal/base/strutil.hpp"
#include "internal/print/ipp_print.hpp"
#include "internal/print/patterns.hpp"
#include "internal/print/powershell.hpp"
#include "internal/print/snmp_identity.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

namespace {

// The registry roots are written with single backslashes: inside a
// single-quoted PowerShell string a doubled one would stay doubled.
const std::string kCapabilityScript = R"PS(
Add-Type -AssemblyName System.Drawing
# Where a WSD port might have left the machine's real address. Looked up by
# the EXACT port name, never by a guess at which device is which: a wrong
# address would print somebody's payroll on another floor.
$wsdRoots = @(
  'HKLM:\SYSTEM\CurrentControlSet\Control\Print\Monitors\WSD Port\Ports',
  'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Print\Monitors\WSD Port\Ports'
)
# A spooler that does not answer fails the script, rather than reading as
# a computer without printers.
$printers = @(Get-Printer -ErrorAction Stop)
$out = foreach ($p in $printers) {
  $port = Get-PrinterPort -Name $p.PortName -ErrorAction SilentlyContinue
  $cfg  = Get-PrintConfiguration -PrinterName $p.Name -ErrorAction SilentlyContinue
  $ps   = New-Object System.Drawing.Printing.PrinterSettings
  $ps.PrinterName = $p.Name
  $props = @()
  try { $props = Get-PrinterProperty -PrinterName $p.Name -ErrorAction Stop | Select-Object PropertyName, Value } catch {}
  $hints = @()
  foreach ($root in $wsdRoots) {
    try {
      $key = Join-Path $root $p.PortName
      if (Test-Path -LiteralPath $key) {
        $item = Get-ItemProperty -LiteralPath $key -ErrorAction Stop
        foreach ($prop in $item.PSObject.Properties) {
          if ($prop.Name -like 'PS*') { continue }
          $hints += "$($prop.Value)"
        }
      }
    } catch {}
  }
  [pscustomobject]@{
    Name = $p.Name; DriverName = $p.DriverName; PortName = $p.PortName
    Location = $p.Location; Comment = $p.Comment; Type = "$($p.Type)"
    PrinterHostAddress = $port.PrinterHostAddress; PortDescription = $port.Description
    PortMonitor = $port.PortMonitor; SnmpEnabled = $port.SNMPEnabled; SnmpCommunity = $port.SNMPCommunity
    Addresses = @($hints | Where-Object { $_ })
    Color = $cfg.Color; DuplexingMode = "$($cfg.DuplexingMode)"; PaperSize = "$($cfg.PaperSize)"
    SupportsColor = $ps.SupportsColor; CanDuplex = $ps.CanDuplex; IsValid = $ps.IsValid
    PaperSizes = @($ps.PaperSizes | ForEach-Object { $_.PaperName })
    Properties = $props
  }
}
$out | ConvertTo-Json -Depth 5
)PS";

// The one form of address used here: it is stored as the printer's URI and also handed to the IPP
// and SNMP queries.
std::string socketTarget(const std::string& host) {
  return "socket://" + ipp::joinHostPort(host, 9100);
}

}  // namespace

const std::string& capabilityScript() {
  return kCapabilityScript;
}

// Fills the fields from tables that pair a JSON key with a member. The keys must match the
// property names the script writes, and the first one that json::Get rejects fails the whole row.
Result<winPrinter> winPrinter::FromJson(const json::Value& v) {
  winPrinter p;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"Name", &p.Name},
           {"DriverName", &p.DriverName},
           {"PortName", &p.PortName},
           {"Location", &p.Location},
           {"Comment", &p.Comment},
           {"Type", &p.Type},
           {"PrinterHostAddress", &p.PrinterHostAddress},
           {"PortDescription", &p.PortDescription},
           {"PortMonitor", &p.PortMonitor},
           {"SnmpCommunity", &p.SnmpCommunity},
           {"DuplexingMode", &p.DuplexingMode},
           {"PaperSize", &p.PaperSize},
       }) {
    if (Error e = json::Get(v, key, *field)) return Fail(e);
  }
  // Optional, so that an answer of false stays apart from no answer; capsOf relies on the
  // difference.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::optional<bool>*>>{
           {"SnmpEnabled", &p.SnmpEnabled},
           {"Color", &p.Color},
           {"SupportsColor", &p.SupportsColor},
           {"CanDuplex", &p.CanDuplex},
           {"IsValid", &p.IsValid},
       }) {
    if (Error e = json::Get(v, key, *field)) return Fail(e);
  }
  // The capability script writes no Default; EnumerateWithCaps takes it from Enumerate.
  if (Error e = json::Get(v, "Default", p.Default)) return Fail(e);
  if (Error e = json::Get(v, "Addresses", p.Addresses)) return Fail(e);
  if (Error e = json::Get(v, "PaperSizes", p.PaperSizes)) return Fail(e);
  // Kept as raw JSON, because PowerShell yields a list for several properties but a bare object
  // for a single one. properties() sorts that out.
  if (const json::Value* props = json::Find(v, "Properties")) p.Properties = *props;
  return p;
}

// Reads the raw Properties in either shape. Entries that are not objects, or whose name cannot be
// read, are dropped without failing the printer.
std::vector<winProperty> winPrinter::properties() const {
  auto one = [](const json::Value& v) -> std::optional<winProperty> {
    if (!v.is_object()) return std::nullopt;
    winProperty prop;
    if (json::Get(v, "PropertyName", prop.PropertyName)) return std::nullopt;
    if (const json::Value* value = json::Find(v, "Value")) prop.Value = *value;
    return prop;
  };
  std::vector<winProperty> out;
  if (Properties.is_array()) {
    for (const auto& v : Properties) {
      if (auto p = one(v)) out.push_back(std::move(*p));
    }
  } else if (auto p = one(Properties); p && !p->PropertyName.empty()) {
    // A lone object counts only if it has a name; null or any other value leaves the list empty.
    out.push_back(std::move(*p));
  }
  return out;
}

// Finds the printer's network address, best source first: the address of the port, then an IPv4
// address inside the port name, then one in the texts the script found for a WSD port. Empty means
// that none was found.
std::string winPrinter::host() const {
  if (auto h = strutil::TrimSpace(PrinterHostAddress); !h.empty()) return std::string(h);
  std::vector<std::string_view> texts{PortName};
  for (const auto& a : Addresses) texts.emplace_back(a);
  for (std::string_view t : texts) {
    // WSD port names are passed over in any letter case, so that digits in such a name are not
    // taken for an address.
    if (strutil::TrimSpace(t).empty() || strutil::ToUpper(t).starts_with("WSD-")) continue;
    re2::StringPiece input(t.data(), t.size());
    std::string ip;
    // Each match is consumed from the input, so a text whose first address is refused can still
    // give a later one.
    while (RE2::FindAndConsume(&input, patterns::IPv4InText(), &ip)) {
      // The all-zero address and loopback addresses do not lead to a printer on the network.
      if (ip != "0.0.0.0" && !ip.starts_with("127.")) return ip;
    }
  }
  return "";
}

Caps winPrinter::capsOf() const {
  Caps c;
  c.Source = "driver";
  c.Driver = DriverName;
  if (std::string h = host(); !h.empty()) c.URI = socketTarget(h);
  // Colour is denied only when both the current setting and the driver say no. With Color false
  // and SupportsColor true the printer may just be set to grey, so the answer stays open.
  if (Color == true) {
    c.Color = true;
  } else if (Color == false && SupportsColor == false) {
    c.Color = false;
  }
  // TwoSidedLongEdge and TwoSidedShortEdge both match the prefix, OneSided does not. Without a
  // sign of duplex the field is left alone rather than set to false.
  if (CanDuplex == true || strutil::ToLower(DuplexingMode).starts_with("twosided")) c.Duplex = true;
  // The paper sizes come from PrinterSettings, which mean something only if it recognised the
  // printer name.
  if (IsValid == true && !PaperSizes.empty()) {
    auto [sizes, a3] = normaliseSizes(trimAll(PaperSizes));
    c.Sizes = std::move(sizes);
    c.A3 = a3;
  }
  for (const auto& p : properties()) {
    std::string name = strutil::ToLower(p.PropertyName);
    // The words are looked for anywhere in the lower-cased name, but the property's own spelling
    // is stored.
    for (std::string_view word : {"secure", "pin", "private", "lock", "jobstorage"}) {
      if (name.find(word) != std::string::npos) {
        c.SecurePrint = p.PropertyName;
        // The first matching property ends the method, so steps added after this loop would be
        // skipped for such printers.
        return c;
      }
    }
  }
  return c;
}

Result<std::vector<winPrinter>> parseWindowsPrinters(std::string_view out) {
  auto rows = psRows(out);
  if (!rows) return Fail(rows.error());
  std::vector<winPrinter> printers;
  for (const auto& row : *rows) {
    auto p = winPrinter::FromJson(row);
    // One unreadable row fails the whole list, and EnumerateWithCaps then falls back to Enumerate.
    if (!p) return Fail(p.error());
    printers.push_back(std::move(*p));
  }
  return printers;
}

std::vector<Info> EnumerateWithCaps() {
  // One limit for the script and all printer queries together: a script that takes 60 seconds
  // leaves 30 for every query that follows.
  auto [ctx, cancel] = WithTimeout(Background(), 90s);
  // Calls the cancel function on every return, the early ones included.
  struct Done {
    CancelFunc f;
    ~Done() { f(); }
  } done{cancel};

  std::map<std::string, bool> defaults;
  // Kept by name, to be matched with the script's rows below.
  for (const Info& i : Enumerate()) defaults[i.Name] = i.Default;

  PsResult r = ps(ctx, capabilityScript());
  if (r.Failure) return Enumerate();
  auto rows = parseWindowsPrinters(r.Out);
  if (!rows) return Enumerate();

  const SysTime now = std::chrono::system_clock::now();
  std::vector<Info> list;
  for (const winPrinter& row : *rows) {
    // Rows without a name are left out, and so are those that Ours or OursByPlace recognises by
    // name, location or comment.
    if (row.Name.empty() || Ours(row.Name) || OursByPlace({row.Location, row.Comment})) continue;
    Caps caps = row.capsOf();
    caps.ReadAt = now;
    const std::string host = row.host();
    if (!host.empty()) {
      const std::string target = socketTarget(host);
      if (auto ipp = AskIPP(ctx, target)) {
        caps = MergeIPP(caps, *ipp);
        caps.ReadAt = now;
        // Set after the merge, so the stored address is the socket target whatever MergeIPP left
        // there.
        caps.URI = target;
      }
      // SNMP is a second try, made only while the serial is still missing.
      if (caps.Serial.empty()) {
        SNMP s = SNMPSettings();
        // A community set on the port goes before the general setting. The settings are fetched
        // anew for each printer, so it does not carry over to the next.
        if (!strutil::TrimSpace(row.SnmpCommunity).empty()) s.Community = row.SnmpCommunity;
        if (auto [snmp, ok] = askSNMP(ctx, target, s); ok) {
          caps = MergeSNMP(caps, snmp);
          caps.ReadAt = now;
          if (caps.URI.empty()) caps.URI = target;
        }
      }
    }
    // A network port counts even when no address could be found for it.
    bool network = !host.empty() || NetworkPort(row.PortName);
    auto def = defaults.find(row.Name);
    list.push_back({.Name = row.Name,
                    .Kind = KindFor(row.Name, row.DriverName, network),
                    .Default = def != defaults.end() && def->second,
                    .Capabilities = std::move(caps)});
  }
  return list;
}

}  // namespace tarnel::print
