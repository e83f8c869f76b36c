// The neighbour lookup on Windows: ping, Get-NetNeighbor, arp -a.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/netdiag/netdiag.hpp"

namespace tarnel::netdiag {

std::string canonicalIP(std::string_view address) {
  std::string a(address);
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1)
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : "";
  return "";
}

Result<Seen> Neighbour(const Context& ctx, const std::string& address) {
  return windowsSteps(ctx, address);
}

}  // namespace tarnel::netdiag
