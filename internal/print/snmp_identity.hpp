// Asking a network printer over SNMP version 2c for its serial number and
// model, when IPP did not give them: the settings with their defaults, the
// module-wide current settings, the question and its merge into Caps.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/fleet/snmp.hpp"
#include "internal/print/caps.hpp"

namespace tarnel::print {

struct SNMP {
  bool Enabled = false;
  std::string Community{};
  int Port = 0;
  int TimeoutSeconds = 0;
  int Retries = 0;

  // Every missing or out-of-range value replaced by its default; Enabled as it is.
  SNMP withDefaults() const;
  // What one identity question may take: timeout × (retries + 1) + 1 s.
  Duration Budget() const;
  // {"enabled", "community"?, "port"?, "timeout_seconds"?, "retries"?}
  json::Ordered ToJson() const;
  static Result<SNMP> FromJson(const json::Value& v);
  bool operator==(const SNMP&) const = default;
};

// On, "public", port 161, 2 seconds, 1 retry: what configured values are laid over.
const SNMP& SNMPDefaults();

// The module-wide current settings (the defaults until configured).
void ConfigureSNMP(const SNMP& s);
SNMP SNMPSettings();

// The SNMP reader: the value of each OID asked that gave a text, by the OID as
// asked.
using SNMPReader = std::function<Result<std::map<std::string, std::string>>(
    const Context& ctx, const std::string& host, const std::vector<std::string>& oids, const SNMP& s)>;
// Replaces the reader (tests); an empty one restores liveSNMPGet.
void SetSNMPReader(SNMPReader reader);
Result<std::map<std::string, std::string>> liveSNMPGet(const Context& ctx, const std::string& host,
                                                       const std::vector<std::string>& oids, const SNMP& s);

// The OIDs of the identity question, in the order asked.
const std::vector<std::string>& identityOIDs();

// The printer's serial number and model (Source "snmp"), and whether it gave
// either; never an error.
std::pair<Caps, bool> askSNMP(const Context& ctx, std::string_view address, const SNMP& s);
// Serial and model filled from SNMP only where still empty.
Caps MergeSNMP(const Caps& c, const Caps& snmp);
// The host to ask over SNMP for a printer address, or empty.
std::string SNMPHost(std::string_view address);

// The text of a variable: an integer in decimal, an octet string as UTF-8
// (bytes that are not UTF-8 read as Latin-1), anything else empty.
std::string snmpString(const fleet::Value& v);
// Without control characters, quotes and placeholder texts ("N/A", zeros…),
// at most 120 bytes.
std::string cleanSNMP(std::string_view text);
// The first non-empty first line of the device and then the system
// description, cleaned.
std::string modelFromSNMP(std::string_view device, std::string_view system);

}  // namespace tarnel::print
