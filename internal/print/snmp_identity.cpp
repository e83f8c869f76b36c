/*
 * Learns a network printer's serial number and model over SNMP and folds them into what is already
 * known of the printer. askSNMP completes the settings it is given, reduces the address to a bare
 * host and runs the current reader under a single deadline. The raw texts then go through
 * cleanSNMP, and what is left decides whether the printer counts as having answered. MergeSNMP
 * afterwards fills gaps without replacing known values. The current settings and the replaceable
 * reader are shared between threads, each behind its own mutex and handed out as a copy, so
 * neither lock is held during network traffic.
 */
#include "internal/print/snmp_identity.hpp"

#include <re2/re2.h>

#include <shared_mutex>

#include "internal/base/strutil.hpp"
#include "internal/print/patterns.hpp"

namespace tarnel::print {

namespace {

constexpr const char* kSerialFirst = "1.3.6.1.2.1.43.5.1.1.17.1";
constexpr const char* kSerialColumn = "1.3.6.1.2.1.43.5.1.1.17";
constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3.1";
constexpr size_t kMaxText = 120;

std::shared_mutex settings_mu;
// SNMPDefaults builds its value on the first call, so this initialiser does not depend on the
// order in which globals of different files are set up.
SNMP current = SNMPDefaults();

std::mutex reader_mu;
SNMPReader reader;

SNMPReader currentReader() {
  std::lock_guard lock(reader_mu);
  // The copy is made under the lock and called after it is released, so replacing the reader does
  // not disturb a question already running.
  if (reader) return reader;
  return liveSNMPGet;
}

// At most n bytes, never cutting a character in two.
std::string_view cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Here s[end] is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so it moves back to that character's lead byte: three ASCII letters and a two-byte
  // letter cut at 4 give 3.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

const SNMP& SNMPDefaults() {
  static const SNMP d{.Enabled = true, .Community = "public", .Port = 161, .TimeoutSeconds = 2, .Retries = 1};
  return d;
}

SNMP SNMP::withDefaults() const {
  const SNMP& d = SNMPDefaults();
  SNMP s = *this;
  // Blanks are trimmed just for this test; a community with spaces around it is kept as written.
  if (strutil::TrimSpace(s.Community).empty()) s.Community = d.Community;
  if (s.Port < 1 || s.Port > 65535) s.Port = d.Port;
  if (s.TimeoutSeconds < 1 || s.TimeoutSeconds > 30) s.TimeoutSeconds = d.TimeoutSeconds;
  // Both ends of the range are allowed. Zero counts as unset, so it turns into the default of one
  // retry.
  if (s.Retries < 1 || s.Retries > 5) s.Retries = d.Retries;
  return s;
}

Duration SNMP::Budget() const {
  SNMP s = withDefaults();
  // The defaults give 2 × (1 + 1) + 1 = 5 s. The bounds in withDefaults cap this at 30 × (5 + 1) +
  // 1 = 181 s.
  return std::chrono::seconds(s.TimeoutSeconds * (s.Retries + 1) + 1);
}

json::Ordered SNMP::ToJson() const {
  json::Ordered o = json::Ordered::object();
  // Written even when false, whereas the fields below drop out when empty or zero.
  o["enabled"] = Enabled;
  json::PutOmitEmpty(o, "community", Community);
  json::PutOmitEmpty(o, "port", Port);
  json::PutOmitEmpty(o, "timeout_seconds", TimeoutSeconds);
  json::PutOmitEmpty(o, "retries", Retries);
  return o;
}

Result<SNMP> SNMP::FromJson(const json::Value& v) {
  // Starts from zeros and not from the defaults, so absent keys stay recognisable as unset until
  // withDefaults is applied.
  SNMP s;
  if (Error e = json::Get(v, "enabled", s.Enabled)) return Fail(e);
  if (Error e = json::Get(v, "community", s.Community)) return Fail(e);
  if (Error e = json::Get(v, "port", s.Port)) return Fail(e);
  if (Error e = json::Get(v, "timeout_seconds", s.TimeoutSeconds)) return Fail(e);
  if (Error e = json::Get(v, "retries", s.Retries)) return Fail(e);
  return s;
}

void ConfigureSNMP(const SNMP& s) {
  // Completed before it is stored, so readers of the current settings need no range checks of
  // their own.
  SNMP completed = s.withDefaults();
  std::unique_lock lock(settings_mu);
  current = std::move(completed);
}

SNMP SNMPSettings() {
  std::shared_lock lock(settings_mu);
  return current;
}

void SetSNMPReader(SNMPReader r) {
  std::lock_guard lock(reader_mu);
  reader = std::move(r);
}

const std::vector<std::string>& identityOIDs() {
  static const std::vector<std::string> oids = {kSerialFirst, kSerialColumn, kSysDescr, kDeviceDescr};
  return oids;
}

std::string snmpString(const fleet::Value& v) {
  if (v.Kind == fleet::KindInt) return v.Text;
  if (v.Kind != fleet::KindText || v.Raw.empty()) return "";
  if (strutil::ValidUTF8(v.Raw)) return v.Raw;
  // Printers send Latin-1 as often as not; JSON needs UTF-8.
  std::string out;
  // Latin-1 byte values equal their Unicode code points, so byte E9 becomes U+00E9, written as C3
  // A9. The loop variable must be unsigned for that.
  for (unsigned char c : v.Raw) strutil::AppendRune(out, c);
  return out;
}

std::string cleanSNMP(std::string_view text) {
  std::string kept;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Compared as unsigned: with a signed char the bytes of UTF-8 letters would be negative and
    // fall out as control characters.
    if (u >= 32 && u != 127) kept += c;
  }
  std::string_view t = strutil::TrimSpace(kept);
  t = strutil::TrimSpace(strutil::Trim(t, "\""));
  t = cutBytes(t, kMaxText);
  std::string lower = strutil::ToLower(t);
  for (std::string_view none : {"", "na", "n/a", "none", "null", "unknown", "not available"}) {
    if (lower == none) return "";
  }
  // A serial made of zeros alone is a filler; one such as 0012 has another digit and is kept.
  if (t.find_first_not_of('0') == std::string_view::npos) return "";
  return std::string(t);
}

std::string modelFromSNMP(std::string_view device, std::string_view system) {
  for (std::string_view text : {device, system}) {
    // The first line is taken before the cleaning, which would join the lines.
    std::string model = cleanSNMP(strutil::TrimSpace(text.substr(0, text.find_first_of("\r\n"))));
    if (!model.empty()) return model;
  }
  return "";
}

Result<std::map<std::string, std::string>> liveSNMPGet(const Context& ctx, const std::string& host,
                                                       const std::vector<std::string>& oids, const SNMP& s) {
  // The settings are used as they come; askSNMP has completed them before calling the reader.
  fleet::Settings settings{s.Community, s.Port, std::chrono::seconds(s.TimeoutSeconds), s.Retries};
  auto conn = fleet::liveDial(ctx, host, settings);
  if (!conn) return Fail(conn.error());
  std::map<std::string, std::string> values;
  for (const auto& asked : oids) {
    // Running out of time is not an error here: the values gathered so far are returned.
    if (ctx.Done()) break;
    std::string want = fleet::trimDot(asked);
    if (want == kSerialColumn) {
      // The column OID names no value itself, so the variable after it is requested, which finds
      // the first row of a filled column whatever its index.
      auto next = (*conn)->Next(want);
      if (next && *next) {
        if (std::string text = snmpString(**next); !text.empty()) values[asked] = text;
      }
      continue;
    }
    auto got = (*conn)->Get({want});
    if (!got) continue;
    for (const auto& [_, v] : *got) {
      if (!fleet::trimDot(v.OID).starts_with(want)) continue;
      if (std::string text = snmpString(v); !text.empty()) {
        // The key is the OID as asked, not as answered, because askSNMP looks values up with the
        // same constants.
        values[asked] = text;
        break;
      }
    }
  }
  // Every answer is in; a failure to close the socket changes none of them.
  (void)(*conn)->Close();
  return values;
}

std::pair<Caps, bool> askSNMP(const Context& ctx, std::string_view address, const SNMP& settings) {
  SNMP s = settings.withDefaults();
  std::string host = SNMPHost(address);
  if (!s.Enabled || host.empty()) return {Caps{}, false};
  // One deadline covers the whole set of OIDs, not one per OID.
  auto [c, cancel] = WithTimeout(ctx, s.Budget());
  auto values = currentReader()(c, host, identityOIDs(), s);
  cancel();
  if (!values || values->empty()) return {Caps{}, false};
  auto value = [&](const char* oid) {
    auto it = values->find(oid);
    return it == values->end() ? std::string() : it->second;
  };
  Caps caps;
  caps.Source = "snmp";
  for (const char* oid : {kSerialFirst, kSerialColumn}) {
    std::string v = value(oid);
    // A blank first row passes the turn to the column. A non-blank one ends the search even if
    // cleaning then empties it, so "0000" leaves the serial empty.
    if (strutil::TrimSpace(v).empty()) continue;
    caps.Serial = cleanSNMP(v);
    break;
  }
  caps.Model = modelFromSNMP(value(kDeviceDescr), value(kSysDescr));
  bool answered = !caps.Serial.empty() || !caps.Model.empty();
  // An empty result is returned as a fresh Caps, so the source name set above does not survive
  // without a serial or model.
  return {answered ? caps : Caps{}, answered};
}

Caps MergeSNMP(const Caps& c, const Caps& snmp) {
  Caps out = c;
  bool filled = false;
  if (out.Serial.empty() && !snmp.Serial.empty()) {
    out.Serial = snmp.Serial;
    filled = true;
  }
  if (out.Model.empty() && !snmp.Model.empty()) {
    out.Model = snmp.Model;
    filled = true;
  }
  // The source is touched just when a field was taken over, and it names snmp once however often
  // records are merged.
  if (filled) {
    if (out.Source.empty()) {
      out.Source = "snmp";
    } else if (out.Source.find("snmp") == std::string::npos) {
      out.Source += "+snmp";
    }
  }
  return out;
}

std::string SNMPHost(std::string_view address) {
  std::string_view text = strutil::TrimSpace(address);
  text = strutil::TrimSpace(strutil::TrimPrefix(text, "papercut:"));
  if (text.empty()) return "";
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string scheme = strutil::ToLower(text.substr(0, colon));
    for (std::string_view local :
         {"smb", "usb", "file", "mdns", "dnssd", "ippusb", "serial", "cups-pdf", "parallel", "bluetooth"}) {
      // Matched on the text before the first colon, so "usb:" is refused with or without slashes.
      // These schemes give no network host to ask.
      if (scheme == local) return "";
    }
  }
  std::string_view host = text;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    host = text.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (host.empty()) return "";
  }
  if (host.starts_with("[")) {
    if (auto close = host.find(']'); close != std::string_view::npos) {
      std::string_view rest = host.substr(close + 1);
      // After the closing bracket nothing but a port may follow; other trailing text makes the
      // address unusable.
      if (!rest.empty() && !rest.starts_with(":")) return "";
      host = host.substr(0, close + 1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // A single colon separates a port. Two or more mean a bare IPv6 address such as fe80::1, which
    // must stay whole.
    host = host.substr(0, host.find(':'));
  }
  std::string h(strutil::Trim(host, "[]"));
  if (IsIP(h) || RE2::FullMatch(h, patterns::HostName())) return h;
  return "";
}

}  // namespace tarnel::print
