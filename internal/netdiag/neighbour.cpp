#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/netdiag/netdiag.hpp"
#include "internal/platform/powershell.hpp"

namespace tarnel::netdiag {

namespace {

// A command's standard output and standard error together, when it ran.
std::optional<std::string> run(const Context& ctx, const std::string& program, std::vector<std::string> args,
                               bool need_success) {
  auto out = proc::Run(ctx, {.program = program, .args = std::move(args), .max_output = 1 << 20});
  if (!out) return std::nullopt;
  if (need_success && !out->Success()) return std::nullopt;
  return out->output;
}

}  // namespace

bool pingAnswered(std::string_view output) {
  return strutil::ToUpper(output).find("TTL=") != std::string::npos;
}

std::string netNeighborScript(const std::string& address) {
  return "Get-NetNeighbor -IPAddress '" + platform::powershell::QuoteSingle(address) +
         "' -ErrorAction SilentlyContinue | Select-Object LinkLayerAddress,State | ConvertTo-Json -Compress";
}

Seen windowsSteps(const Context& parent, const std::string& address) {
  Seen seen;
  std::string ip = canonicalIP(address);
  if (ip.empty()) return seen;
  auto [ctx, cancel] = WithTimeout(parent, kLookupDeadline);
  // The exit status of ping plays no part: only what it printed.
  if (auto out = run(ctx, "ping", {"-n", "1", "-w", "1000", ip}, false)) seen.Reachable = pingAnswered(*out);
  // ctx bounds the script with what is left of the lookup's time.
  platform::powershell::Output neighbour = platform::powershell::Run(ctx, netNeighborScript(ip));
  if (!neighbour.Failure) seen.MAC = ParseNetNeighbor(neighbour.Out);
  if (seen.MAC.empty()) {
    if (auto arp = run(ctx, "arp", {"-a", ip}, true)) seen.MAC = ParseArp(*arp, ip);
  }
  cancel();
  return seen;
}

}  // namespace tarnel::netdiag
