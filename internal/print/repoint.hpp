// Moving a queue from its printer's old address to a new one: a TCP/IP (or
// LPR) port named "IP_" and the new address, made once and shared by every
// queue moved there.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace tarnel::print {

// Within 60 seconds of its own. ErrQueueMoved when the queue's port no
// longer has the old address (or is gone), ErrNotAnAddress for a bad address.
Error Repoint(const std::string& queue, const std::string& from, const std::string& to);
std::string windowsRepointScript(const std::string& queue, const std::string& from, const std::string& to);

}  // namespace tarnel::print
