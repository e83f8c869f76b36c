// One printer found by a network sweep, with the names the network knows it by.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnel::fleet {

// One host name of a printer.
struct Name {
  std::string Name;    // lower case, no trailing dot
  std::string Source;  // "mdns" or "dns"

  bool operator==(const fleet::Name&) const = default;
};

struct Found {
  std::string Host;  // IPv4 address, dotted decimal
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string MAC;
  std::string SysName;
  std::string SysDescr;
  std::string SysObjectID;
  std::vector<fleet::Name> Names;

  bool operator==(const Found&) const = default;
};

// Keys in field order; every key but "host" left out when empty.
nlohmann::ordered_json ToJson(const Name& n);
nlohmann::ordered_json ToJson(const Found& f);

}  // namespace tarnel::fleet
