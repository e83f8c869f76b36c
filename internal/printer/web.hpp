// The virtual printer's HTTP side is the program's one loopback server.
#pragma once

#include "internal/net/server.hpp"

namespace tarnel::printer {
namespace web = net::web;
}  // namespace tarnel::printer
