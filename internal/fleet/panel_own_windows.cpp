// This computer's own addresses, Windows side: GetAdaptersAddresses over both
// families. winsock2.h first: iphlpapi.h declares the address list only after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "internal/fleet/panel.hpp"

namespace tarnel::fleet {

// Parses the text, fetches the adapter list into a buffer that grows on demand, then compares raw
// address bytes with every adapter's unicast addresses until one matches. Text that does not
// parse, or a list that cannot be fetched, gives false.
bool ownAddress(std::string_view text) {
  boost::system::error_code ec;
  auto want = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (want.is_v6() && want.to_v6().is_v4_mapped())
    want = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, want.to_v6());
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Starts as overflow so that the loop makes its first call. A call that finds the buffer too
  // small writes the needed size into size, which the next turn allocates; the list can grow in
  // between, hence more than one retry.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    // The nodes and the addresses they point to lie inside buf, so it must stay unchanged during
    // the walk.
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET && want.is_v4()) {
        auto bytes = want.to_v4().to_bytes();
        if (std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.data(), bytes.size()) == 0)
          return true;
      } else if (sa->sa_family == AF_INET6 && want.is_v6()) {
        auto bytes = want.to_v6().to_bytes();
        if (std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, bytes.data(), bytes.size()) ==
            0)
          return true;
      }
    }
  }
  return false;
}

}  // namespace tarnel::fleet
