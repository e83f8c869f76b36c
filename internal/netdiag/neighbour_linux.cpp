// The neighbour lookup here: ping -c 1 -W 1, then the kernel's neighbour
// table as `ip neigh` shows it (its lines read like arp's).
#include <arpa/inet.h>

#include "internal/base/proc.hpp"
#include "internal/netdiag/netdiag.hpp"

namespace tarnel::netdiag {

std::string canonicalIP(std::string_view address) {
  std::string a(address);
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1)
    return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1)
    return ::inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : "";
  return "";
}

Result<Seen> Neighbour(const Context& parent, const std::string& address) {
  Seen seen;
  std::string ip = canonicalIP(address);
  if (ip.empty()) return seen;
  auto [ctx, cancel] = WithTimeout(parent, kLookupDeadline);
  if (auto out =
          proc::Run(ctx, {.program = "ping", .args = {"-c", "1", "-W", "1", ip}, .max_output = 1 << 20}))
    seen.Reachable = pingAnswered(out->output);
  auto neigh = proc::Run(ctx, {.program = "ip", .args = {"neigh", "show", "to", ip}, .max_output = 1 << 20});
  if (neigh && neigh->Success()) seen.MAC = ParseArp(neigh->output, ip);
  cancel();
  return seen;
}

}  // namespace tarnel::netdiag
