/*
 * Finds out over IPP whether a host is a driverless printer. Driverless adds port 631 and hands
 * over to driverlessAt, which tries three paths, each in up to two protocol versions, until one
 * gives a usable reply; driverlessFrom then judges its attributes. An unset result means no such
 * reply came, which differs from a printer that answered and is not driverless.
 */
#include "internal/print/probe.hpp"

#include <chrono>

#include "internal/base/strutil.hpp"
#include "internal/ipp/ipp_client.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

namespace {

// Granted afresh to each of the up to six attempts, not to the probe as a whole.
constexpr auto kAttemptBudget = 3s;
constexpr uint16_t kVersionNotSupported = 0x0503;

bool anyText(const std::unordered_map<std::string, const ipp::Attribute*>& attrs, const char* name,
             bool (*match)(const std::string&)) {
  auto it = attrs.find(name);
  if (it == attrs.end()) return false;
  for (const auto& v : it->second->Values) {
    if (auto* s = v.TextValue(); s && match(strutil::ToLower(*s))) return true;
  }
  return false;
}

}  // namespace

bool driverlessFrom(const std::unordered_map<std::string, const ipp::Attribute*>& attrs) {
  if (anyText(attrs, "ipp-features-supported",
              [](const std::string& s) { return s == "ipp-everywhere" || s.starts_with("airprint"); })) {
    return true;
  }
  return anyText(attrs, "document-format-supported",
                 [](const std::string& s) { return s == "image/pwg-raster" || s == "image/urf"; });
}

std::optional<bool> driverlessAt(const Context& ctx, std::string_view host_port) {
  for (const char* path : {"/ipp/print", "/ipp", "/"}) {
    const std::string target = "ipp://" + std::string(host_port) + path;
    for (ipp::Version v : {ipp::Version{2, 0}, ipp::Version{1, 1}}) {
      auto [c, cancel] = WithTimeout(ctx, kAttemptBudget);
      auto reply = ipp::ippCall(c, target, ipp::attrsRequestVersion(target, v));
      cancel();
      if (reply) return driverlessFrom(ipp::Gather(*reply));
      // ctx is the caller's context, not the attempt's. A transport failure concerns the host, so
      // other paths are not tried.
      if (ctx.Done() || As<ipp::TransportError>(reply.error())) return std::nullopt;
      auto* refused = As<ipp::IppStatusError>(reply.error());
      // Only a refused version earns a second try in 1.1.
      if (!(refused && refused->Status == kVersionNotSupported)) break;
    }
  }
  return std::nullopt;
}

std::optional<bool> Driverless(const Context& ctx, std::string_view host) {
  auto h = strutil::TrimSpace(host);
  if (h.empty()) return std::nullopt;
  return driverlessAt(ctx, ipp::joinHostPort(h, 631));
}

}  // namespace tarnel::print
