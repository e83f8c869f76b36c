// One SNMP reading of a printer (Printer MIB and Host Resources MIB): serial,
// status, error bits, supplies, counters, alerts, panel display and extras.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/fleet_records.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/fleet/snmp.hpp"

namespace tarnel::fleet {

struct ReadOptions {
  fleet::Settings Settings;                  // blanks take ReadDefaults()
  std::map<std::string, std::string> Extra;  // name -> OID of extra objects to read
  Dialer Dial;                               // liveDial when unset
  std::function<SysTime()> Now;              // the process clock when unset
};

// The records of a reading, as the Tarnel receives them (kept in api).
using Supply = api::FleetSupply;
using Counter = api::FleetCounter;
using Alert = api::FleetAlert;
using Reading = api::FleetReading;
using api::ToJson;

// Reads one printer. Only the dial and the serial request can fail it; every
// later object that cannot be read leaves its fields empty. The context's end
// aborts the request under way.
Result<Reading> Read(const Context& ctx, const std::string& host, const ReadOptions& opt = {});

// The IANA character set of the printer's panel, 0 when unknown.
int panelCharset(Conn& conn);
// A panel text: its bytes decoded in the panel's character set.
std::string textOf(const Value& v, int charset);
// A serial number, or empty for the placeholders printers put there.
std::string cleanSerial(std::string_view text);
// The order of OIDs and table indexes, component by component as numbers.
int compareOID(std::string_view a, std::string_view b);

// The fixed tables of the Printer MIB and Host Resources MIB names.
const std::map<int64_t, std::string>& supplyKinds();
const std::map<int64_t, std::string>& alertNames();
const std::map<int64_t, std::string>& alertGroups();
const std::vector<std::string>& detectedErrorNames();

// Pieces of the reading, exposed for their own tests.
std::string normaliseColour(std::string_view text);
std::string colourFromText(std::string_view text);
std::string extraValue(const Value& v);
bool isText(std::string_view bytes);
// The percentage of a supply level, when one can be worked out.
std::optional<int> supplyPercent(int64_t unit, int64_t max, int64_t level);

}  // namespace tarnel::fleet
