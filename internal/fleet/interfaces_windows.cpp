// The interface list seam, Windows side: GetAdaptersAddresses.
// winsock2.h first: iphlpapi.h declares the address list only after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "internal/base/win32_windows.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

// Gives one entry for each IPv4 address, so an adapter with two addresses appears twice. A failed
// query gives an empty list.
std::vector<IfaceAddr> interfaceAddrs() {
  std::vector<IfaceAddr> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The call writes the size it needs back into size when the buffer is too small, and the next
  // try grows to it. The list can grow again in between, hence more than two tries.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  // The adapters and their addresses are linked by pointers into buf, which must stay unchanged
  // during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      IfaceAddr ia;
      ia.Up = a->OperStatus == IfOperStatusUp;
      ia.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      wchar_t text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      InetNtopW(AF_INET, &sin->sin_addr, text, INET_ADDRSTRLEN);
      ia.Addr = win32::Narrow(text);
      // No IPv4 prefix is longer than 32 bits, so a larger value is marked as unknown.
      ia.MaskLen = u->OnLinkPrefixLength <= 32 ? int(u->OnLinkPrefixLength) : -1;
      out.push_back(std::move(ia));
    }
  }
  return out;
}

}  // namespace tarnel::fleet
