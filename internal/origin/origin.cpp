/*
 * Builds the mark's text, with the HostUrl line last and only for a nonempty address.
 */
#include "internal/origin/origin.hpp"

namespace tarnel::origin {

std::string zoneIdentifier(std::string_view address) {
  std::string s = "[ZoneTransfer]\r\nZoneId=3\r\n";
  if (!address.empty()) {
    s += "HostUrl=";
    s += address;
    s += "\r\n";
  }
  return s;
}

}  // namespace tarnel::origin
