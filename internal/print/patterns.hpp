// The regular expressions of the print module (RE2 syntax, UTF-8), compiled
// once at their first use and only read afterwards, and the address tests
// that go with them.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace tarnel::print::patterns {

const re2::RE2& A3Paper();            // "A3" or an A3 variant, any case
const re2::RE2& IPv4InText();         // an IPv4 address apart from letters, digits and dots (group 1)
const re2::RE2& VendorOptionName();   // the name of a vendor option
const re2::RE2& VendorOptionValue();  // the printed value of a vendor option
const re2::RE2& QueueNameRun();       // a run of characters a queue name may not hold
const re2::RE2& CopySuffix();         // a queue name ending in a copy suffix (group 1: the name without it)
const re2::RE2& HostName();           // a host name

}  // namespace tarnel::print::patterns

namespace tarnel::print {

// A dotted-quad IPv4 address (no leading zeros), or an IPv6 address with an
// optional zone ("fe80::1%eth0"), without brackets.
bool IsIPv4(std::string_view text);
bool IsIPv6(std::string_view text);
inline bool IsIP(std::string_view text) {
  return IsIPv4(text) || IsIPv6(text);
}

}  // namespace tarnel::print
