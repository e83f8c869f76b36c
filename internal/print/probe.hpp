// Whether a host is a driverless printer (IPP Everywhere, AirPrint, or one that
// takes PWG Raster or URF images), asked over IPP on port 631.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.hpp"
#include "internal/ipp/ipp_codec.hpp"

namespace tarnel::print {

// Unset when no printer answered IPP on port 631 of host (an address or a
// name, without port); true when it is driverless, false when it is not.
std::optional<bool> Driverless(const Context& ctx, std::string_view host);
// The same for a host with its port ("10.0.0.5:631", "[fe80::1]:631").
std::optional<bool> driverlessAt(const Context& ctx, std::string_view host_port);
// The verdict on the gathered attributes of a reply.
bool driverlessFrom(const std::unordered_map<std::string, const ipp::Attribute*>& attrs);

}  // namespace tarnel::print
