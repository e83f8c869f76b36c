/*
 * Explains why a listed printer cannot be read, using what sweeps and earlier reads have taught.
 * rememberSweep stores the last address and MAC of each serial and counts missed sweeps;
 * diagnoseRead combines that memory with a neighbour lookup and passes it to diagnose, which keeps
 * no state. Everything remembered is keyed by serialKey, and the lock is released before lookups
 * and reports.
 */
#include "internal/fleet/diagnose.hpp"

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::fleet {

// "AB-12 c" becomes "ab12c". A serial without ASCII letters or digits gives an empty key, which
// the callers here skip.
std::string serialKey(std::string_view serial) {
  std::string out;
  for (char c : serial) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(char(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

bool sameSerial(std::string_view a, std::string_view b) {
  return serialKey(a) == serialKey(b);
}

Finding diagnose(const DiagnoseInput& in) {
  std::map<std::string, json::Value> ev;
  ev["ip"] = in.target.Host;
  ev["reachable"] = in.reachable;
  ev["seen_mac"] = in.seenMAC;
  ev["expected_mac"] = in.expectedMAC;
  bool seen = !in.seenMAC.empty();
  if (seen) {
    ev["seen_vendor"] = netdiag::Vendor(in.seenMAC);
    ev["seen_private_mac"] = netdiag::Private(in.seenMAC);
  }
  if (in.newIP) ev["printer_new_ip"] = *in.newIP;
  if (in.lastOK)
    ev["last_ok_at"] = timeutil::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*in.lastOK));
  bool expected = !in.expectedMAC.empty();

  Finding f;
  // The key holds type and serial but no address, so a printer that changes address keeps the same
  // key for the same problem.
  auto make = [&](const char* type, const char* severity) {
    f.Type = type;
    f.Severity = severity;
    f.Key = std::string(type) + ":" + serialKey(in.target.Serial);
    f.Serial = in.target.Serial;
    f.IP = in.target.Host;
  };
  if (in.serialConflict) {
    make("ip_conflict", "critical");
    ev["seen_serial"] = in.reading.Serial;
  } else if (seen && expected && !netdiag::SameMAC(in.seenMAC, in.expectedMAC)) {
    make("ip_conflict", "critical");
  } else if (seen && !expected && netdiag::Private(in.seenMAC)) {
    // There is no MAC to compare with, so a private one at the address is itself taken as the sign
    // of another device.
    make("ip_conflict", "critical");
    ev["mac_comparable"] = false;
  } else if (seen || in.reachable) {
    // Something is at the address and nothing contradicts it being the printer, so only the
    // reading is at fault.
    make("snmp_silent", "warning");
    if (!expected) ev["mac_comparable"] = false;
  } else if (in.newIP) {
    return {};  // moved: the sweep found it elsewhere
  } else {
    make("printer_off", "info");
    ev["same_segment"] = "unknown";
  }
  f.Evidence = std::move(ev);
  return f;
}

void Diagnosis::rememberSweep(const std::vector<Target>& printers, const std::vector<Found>& found,
                              SysTime now, const Report& report) {
  // These point into printers, which outlives the call, so the reports can be made after the lock
  // is released.
  std::vector<const Target*> missing;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, bool> seen;
    for (const auto& f : found) {
      std::string key = serialKey(f.Serial);
      if (key.empty()) continue;
      seen[key] = true;
      lastFound_[key] = f.Host;
      // A sweep without a usable MAC keeps the one learned earlier.
      if (std::string mac = netdiag::NormalizeMAC(f.MAC); !mac.empty()) macs_[key] = mac;
    }
    for (const auto& t : printers) {
      std::string key = serialKey(t.Serial);
      if (key.empty()) continue;
      if (seen.count(key)) {
        // Being found starts the count again. Misses count 1, 2, 3 and only the step to 2 reports,
        // so a long absence is reported once and a later one anew.
        missed_[key] = 0;
      } else if (++missed_[key] == 2) {
        missing.push_back(&t);
      }
    }
  }
  std::string checked = timeutil::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  for (const Target* t : missing) {
    Finding f;
    f.Type = "printer_missing";
    f.Severity = "warning";
    f.Key = f.Type + ":" + serialKey(t->Serial);
    f.Serial = t->Serial;
    f.IP = t->Host;
    f.Evidence = {{"last_ip", t->Host}, {"sweeps_missed", 2}, {"checked_at", checked}};
    report(f);
  }
}

void Diagnosis::diagnoseRead(const Context& ctx, const Error& readErr, const Target& target,
                             const Reading& reading, SysTime now, const netdiag::Lookup& neighbour,
                             const Report& report) {
  std::string key = serialKey(target.Serial);
  std::string host(strutil::TrimSpace(target.Host));
  if (key.empty() || host.empty()) return;
  // A successful read without a serial proves nothing and is not a conflict.
  bool conflict = !readErr && !reading.Serial.empty() && !sameSerial(target.Serial, reading.Serial);
  DiagnoseInput in;
  {
    std::lock_guard lock(mu_);
    TargetDiag& d = diag_[key];
    if (!readErr && !conflict) {
      d.fails = 0;
      d.lastOK = now;
      return;
    }
    // The first failure in a row is passed over; the second and later ones are diagnosed. A
    // conflict is diagnosed at once.
    if (readErr && ++d.fails < 2) return;
    // The listed MAC wins; the one learned from sweeps only fills a gap.
    in.expectedMAC = netdiag::NormalizeMAC(target.Mac);
    if (in.expectedMAC.empty()) {
      if (auto it = macs_.find(key); it != macs_.end()) in.expectedMAC = it->second;
    }
    if (auto it = lastFound_.find(key); it != lastFound_.end() && it->second != target.Host)
      in.newIP = it->second;
    in.lastOK = d.lastOK;
  }
  auto [lctx, cancel] = WithTimeout(ctx, netdiag::kLookupDeadline);
  auto seen = (neighbour ? neighbour : netdiag::Lookup(netdiag::Neighbour))(lctx, target.Host);
  cancel();
  // Without an answer seenMAC stays empty and reachable false, which leads diagnose to a moved or
  // switched-off printer, unless there is a serial conflict.
  if (seen) {
    in.seenMAC = netdiag::NormalizeMAC(seen->MAC);
    in.reachable = seen->Reachable;
  }
  in.target = target;
  in.serialConflict = conflict;
  in.reading = reading;
  Finding f = diagnose(in);
  if (!f.Type.empty()) report(f);
}

}  // namespace tarnel::fleet
