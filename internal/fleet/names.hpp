// Printer names: what the printer says of itself over multicast DNS (a query
// sent straight to it) and what the resolver's reverse DNS says of its address.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/fleet/found.hpp"

namespace tarnel::fleet {

// The names of one IPv4 address, "mdns" names first; never fails.
std::vector<Name> Names(const Context& ctx, const std::string& host);

// Where the two questions go; the defaults are the real ones. Tests point them
// at peers of their own.
struct NameSources {
  int MDNSPort = 5353;
  Duration MDNSWindow = std::chrono::milliseconds(1500);
  std::string DNSServer{};  // "ip:port"; empty: the system resolver
  Duration DNSTimeout = std::chrono::seconds(2);
  // Windows: the system resolver's blocking reverse lookup of an address,
  // which is given up at DNSTimeout or the context's end (empty: GetNameInfoW).
  std::function<std::vector<std::string>(const std::string&)> SystemReverse{};
};
std::vector<Name> namesFrom(const Context& ctx, const std::string& host, const NameSources& src);

// The cleaned name (lower case, no trailing dot), or "" when unusable.
std::string CleanName(std::string_view name);

// The ".local" host names that a set of mDNS answers gives for the address.
std::vector<std::string> MDNSNames(const std::string& address, const std::vector<std::string>& answers);

std::vector<std::string> askMDNS(const Context& ctx, const std::string& address, const NameSources& src = {});
Result<std::string> mdnsQuery(const std::string& address);
// 192.168.1.20 -> "20.1.168.192.in-addr.arpa."
std::string reverseName(const std::string& address);

// The resolver's reverse names of an IPv4 address under ctx and the time-out
// (the seam: c-ares here); empty when the lookup fails.
std::vector<std::string> reverseLookup(const Context& ctx, const std::string& address,
                                       const NameSources& src);

}  // namespace tarnel::fleet
