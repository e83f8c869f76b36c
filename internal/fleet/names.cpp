#include "internal/fleet/names.hpp"

#include <algorithm>

#include "internal/base/strutil.hpp"
#include "internal/fleet/dns_message.hpp"
#include "internal/fleet/snmp_udp.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

namespace {

constexpr int kMaxAnswers = 8;

void addName(std::vector<Name>& out, const std::string& name, const char* source) {
  if (name.empty()) return;
  for (const auto& n : out)
    if (n.Name == name) return;
  out.push_back({name, source});
}

}  // namespace

std::vector<std::string> askMDNS(const Context& ctx, const std::string& address, const NameSources& src) {
  auto q = mdnsQuery(address);
  if (!q) return {};
  // The peer only keeps datagrams from the printer's own address (and the mDNS
  // port, from which responders answer a one-shot query).
  auto peer = UdpPeer::Open(ctx, address, src.MDNSPort);
  if (!peer) return {};
  SteadyTime until = std::chrono::steady_clock::now() + src.MDNSWindow;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::vector<std::string> kept;
  if (!(*peer)->Send(*q)) {
    while (kept.size() < size_t(kMaxAnswers)) {
      auto got = (*peer)->Receive(until);
      if (!got) break;
      kept.push_back(std::move(*got));
    }
  }
  if (Error e = (*peer)->Close()) {
    // A socket that fails to close leaves nothing behind that matters here.
  }
  return MDNSNames(address, kept);
}

std::vector<Name> namesFrom(const Context& ctx, const std::string& host, const NameSources& src) {
  std::vector<Name> out;
  // Only a dotted IPv4 address; a mapped or other form is not the sweep's.
  if (!ParseIPv4(host) || host.find(':') != std::string::npos) return out;
  for (const auto& n : askMDNS(ctx, host, src)) addName(out, CleanName(n), "mdns");
  for (const auto& n : reverseLookup(ctx, host, src)) {
    std::string c = CleanName(n);
    addName(out, c, c.ends_with(".local") ? "mdns" : "dns");
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Name& a, const Name& b) { return a.Source == "mdns" && b.Source != "mdns"; });
  return out;
}

std::vector<Name> Names(const Context& ctx, const std::string& host) {
  return namesFrom(ctx, host, {});
}

}  // namespace tarnel::fleet
