// Start with the session and the "Send to" entry: set up once, by itself,
// after this computer is paired, in a person's session only; each records in
// config.json that it was settled, so that a person's later opt-out holds.
#pragma once

#include "internal/base/log.hpp"

namespace tarnel::config {
class File;
}

namespace tarnel::agent {

// Nothing in the service nor without an active account.
void EnsureAutostart(config::File& cfg, const Logger& log, bool service);
void EnsureSendTo(config::File& cfg, const Logger& log, bool service);

}  // namespace tarnel::agent
