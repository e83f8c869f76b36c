// The reverse-lookup seam, Windows side: GetNameInfoW asks the system resolver
// (which applies its own time-outs); the context is checked before the call.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/fleet/names.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

std::vector<std::string> reverseLookup(const Context& ctx, const std::string& address, const NameSources&) {
  auto v4 = ParseIPv4(address);
  if (!v4 || ctx.Done()) return {};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(*v4);
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return {};
  return {host};
}

}  // namespace tarnel::fleet
