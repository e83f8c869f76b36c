// The fleet's records the Tarnel receives: printers found by a network sweep
// and SNMP readings of printers. The fleet module fills them; they are kept
// here, beside the endpoints that send them, as the printing records are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.hpp"

namespace tarnel::api {

// One host name of a printer.
struct FleetName {
  std::string Name;    // lower case, no trailing dot
  std::string Source;  // "mdns" or "dns"

  bool operator==(const FleetName&) const = default;
};

struct FleetFound {
  std::string Host;  // IPv4 address, dotted decimal
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string MAC;
  std::string SysName;
  std::string SysDescr;
  std::string SysObjectID;
  std::vector<FleetName> Names;

  bool operator==(const FleetFound&) const = default;
};

// Keys in field order; every key but "host" left out when empty.
nlohmann::ordered_json ToJson(const FleetName& n);
nlohmann::ordered_json ToJson(const FleetFound& f);

// One marker supply.
struct FleetSupply {
  std::string Index;  // device index, a dot and the supply index ("1.3")
  std::string Description;
  std::string Kind;    // from supplyKinds, "other" otherwise
  std::string Colour;  // "black", "cyan", "magenta", "yellow" or empty
  bool Receptacle = false;
  int64_t Max = 0;
  int64_t Level = 0;
  std::optional<int> Percent;
  bool SomeRemaining = false;

  bool operator==(const FleetSupply&) const = default;
};

// One life counter of a marker.
struct FleetCounter {
  std::string Marker;
  std::string Unit;  // "impressions", "sheets" or "other"
  int64_t Value = 0;

  bool operator==(const FleetCounter&) const = default;
};

// One row of the printer's alert table.
struct FleetAlert {
  std::string Severity;  // "critical", "warning" or "other"
  std::string Group;
  int64_t Code = 0;
  std::string Name;
  int64_t Location = 0;
  std::string Description;

  bool operator==(const FleetAlert&) const = default;
};

struct FleetReading {
  std::string Host;
  SysTime At;
  std::string Serial;
  std::string DeviceStatus;
  std::string PrinterStatus;
  std::vector<std::string> Errors;
  std::vector<FleetSupply> Supplies;
  std::vector<FleetCounter> Counters;
  std::vector<FleetAlert> Alerts;
  std::vector<std::string> Display;
  std::map<std::string, std::string> Extra;
  std::optional<bool> Driverless;  // unknown after Read; the fleet loop fills it

  bool operator==(const FleetReading&) const = default;
};

// The JSON forms sent to the Tarnel: keys in field order, empty optional keys
// left out, "driverless" always written (null when unknown).
nlohmann::ordered_json ToJson(const FleetSupply& s);
nlohmann::ordered_json ToJson(const FleetCounter& c);
nlohmann::ordered_json ToJson(const FleetAlert& a);
nlohmann::ordered_json ToJson(const FleetReading& r);

}  // namespace tarnel::api
