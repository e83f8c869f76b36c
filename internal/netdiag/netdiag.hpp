// What the local network shows of one address: whether it answers a ping and
// which MAC the neighbour table holds for it; and the MAC helpers (normal
// form, comparison, locally administered bit, maker).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::netdiag {

struct Seen {
  std::string MAC;  // normalised; empty when none was found
  bool Reachable = false;

  bool operator==(const Seen&) const = default;
};
// {"mac"?, "reachable"}
nlohmann::ordered_json ToJson(const Seen& s);

using Lookup = std::function<Result<Seen>(const Context& ctx, const std::string& address)>;

// The real lookup: ping, then the neighbour table, under one deadline of 8 s.
// Never fails. The address comes from outside: anything but an IP literal
// gives nothing and reaches no command.
Result<Seen> Neighbour(const Context& ctx, const std::string& address);

// The canonical text of an IPv4 or IPv6 literal, or "" for anything else.
std::string canonicalIP(std::string_view address);

// The Windows steps (ping -n, Get-NetNeighbor, arp -a), kept portable so that
// they can be run here against stand-in programs.
Seen windowsSteps(const Context& ctx, const std::string& address);
// The one-line Get-NetNeighbor script for a canonical address.
std::string netNeighborScript(const std::string& address);

// Whether ping's output says the address answered.
bool pingAnswered(std::string_view output);

std::string NormalizeMAC(std::string_view text);
bool SameMAC(std::string_view a, std::string_view b);
bool Private(std::string_view mac);
std::string Vendor(std::string_view mac);
std::string ParseNetNeighbor(std::string_view output);
std::string ParseArp(std::string_view output, std::string_view address);

inline constexpr std::chrono::seconds kLookupDeadline{8};

}  // namespace tarnel::netdiag
