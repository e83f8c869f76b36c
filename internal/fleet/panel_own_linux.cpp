// This computer's own addresses, POSIX side: getifaddrs over both families.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <string>

#include "internal/fleet/panel.hpp"

namespace tarnel::fleet {

// Parses the text as an IP address and compares its raw bytes with each address the system's
// interface list holds, stopping at the first match. Text that does not parse, or a list that
// cannot be fetched, gives false.
bool ownAddress(std::string_view text) {
  boost::system::error_code ec;
  auto want = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (want.is_v6() && want.to_v6().is_v4_mapped())
    want = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, want.to_v6());
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // An interface may be listed without an address.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET && want.is_v4()) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      auto bytes = want.to_v4().to_bytes();
      found = std::memcmp(&sin->sin_addr, bytes.data(), bytes.size()) == 0;
    } else if (it->ifa_addr->sa_family == AF_INET6 && want.is_v6()) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      auto bytes = want.to_v6().to_bytes();
      found = std::memcmp(&sin6->sin6_addr, bytes.data(), bytes.size()) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace tarnel::fleet
