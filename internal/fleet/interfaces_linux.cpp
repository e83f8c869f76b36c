// The interface list seam, POSIX side: getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>

#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

namespace {
// The length of a mask that is one run of ones from the top, else -1.
int maskLen(uint32_t mask) {
  int len = std::countl_one(mask);
  return (len == 32 || (mask << len) == 0) ? len : -1;
}
}  // namespace

std::vector<IfaceAddr> interfaceAddrs() {
  std::vector<IfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    IfaceAddr ia;
    ia.Up = (it->ifa_flags & IFF_UP) != 0;
    ia.Loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    ia.Addr = text;
    ia.MaskLen = it->ifa_netmask
                     ? maskLen(ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr))
                     : -1;
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tarnel::fleet
