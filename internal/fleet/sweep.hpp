// The network sweep: the IPv4 networks to sweep, their host addresses, and a
// pool of workers that asks every address whether it is a printer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/fleet/found.hpp"
#include "internal/fleet/snmp.hpp"

namespace tarnel::fleet {

inline const Error ErrRangeTooLarge = NewError("range too large");

// A network prefix. Only IPv4 prefixes are swept; an IPv6 one parses (so a
// range list may hold one) and is passed over.
struct Prefix {
  bool V4 = true;
  uint32_t Addr = 0;  // IPv4, host order
  int Len = 32;
  std::string Text;  // the IPv6 form as written

  // The prefix with its host bits cleared.
  Prefix Masked() const;
  // CIDR notation: "192.168.1.0/24".
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

// "10.0.0.0/8", "fd00::/8". The error names what is wrong.
Result<Prefix> ParsePrefix(std::string_view text);

// Dotted decimal of an IPv4 address in host order, and back. An IPv4-mapped
// IPv6 form ("::ffff:10.0.0.1") reads as its IPv4 address.
std::string IPv4String(uint32_t addr);
std::optional<uint32_t> ParseIPv4(std::string_view text);

// One address of one interface, as the interface list seam gives it.
struct IfaceAddr {
  bool Up = false;
  bool Loopback = false;
  std::string Addr;  // the address as text (IPv4, or IPv6 which may be IPv4-mapped)
  int MaskLen = -1;  // -1: the mask is not one contiguous run of ones
};

// The private IPv4 networks of this computer's interfaces, in the system's order.
std::vector<Prefix> LocalPrefixes();
// The same over a given interface list (what LocalPrefixes does with the system's).
std::vector<Prefix> localPrefixesOf(const std::vector<IfaceAddr>& addrs);
// The system's interface list; empty when it cannot be read.
std::vector<IfaceAddr> interfaceAddrs();

// The sorted, de-duplicated host addresses of the prefixes, at most limit
// (0 or less: 1024), or ErrRangeTooLarge.
Result<std::vector<uint32_t>> Hosts(const std::vector<Prefix>& prefixes, int limit);

using NameFunc = std::function<std::vector<Name>(const Context& ctx, const std::string& host)>;

struct DiscoverOptions {
  fleet::Settings Settings;  // blanks: "public", 161, 800 ms, no retry
  int Workers = 0;           // below 1: 32
  int MaxHosts = 0;          // 0 or less: 1024
  Dialer Dial;               // liveDial when unset
  NameFunc Names;            // see Discover
};

Settings DiscoverDefaults();

// Sweeps the prefixes. The naming function is opt.Names; when both Names and
// Dial are unset it is Names() of the printer-names layer, when only Dial is
// set found printers carry no names. When ctx ends the printers found so far
// come back, sorted, with the context's error.
struct DiscoverResult {
  std::vector<Found> found;
  Error err;
};
DiscoverResult Discover(const Context& ctx, const std::vector<Prefix>& prefixes,
                        const DiscoverOptions& opt = {});

// One host's identification; nullopt when the host is not a printer.
std::optional<Found> identify(const Context& ctx, const std::string& host, const Settings& s,
                              const Dialer& dial);
std::string printerModel(Conn& conn);
// The first line of a description, cleaned, at most 120 bytes cut at a
// character boundary.
std::string firstLine(const Value& v);
// The private enterprise number inside an OID, or "".
std::string EnterpriseOf(std::string_view oid);
// Enterprise number -> maker.
const std::vector<std::pair<std::string, std::string>>& enterpriseMakers();
std::string makerOf(std::string_view enterprise);

}  // namespace tarnel::fleet
