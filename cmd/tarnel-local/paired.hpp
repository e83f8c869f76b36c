// The client of the active account that the one-shot commands (send, folders,
// doctor) build for themselves, with the configuration it was read from.
#pragma once

#include <memory>
#include <string>

#include "internal/api/api.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace tarnel::cmd {

struct PairedClient {
  api::Client Client;
  std::shared_ptr<config::File> Config;
  config::Account Account;
};

// The folder is config_dir, or the per-user one when it is empty. Fails with
// "not paired: …" without an active account and "no token for …" without its
// stored token.
Result<PairedClient> pairedClient(const std::string& config_dir);

}  // namespace tarnel::cmd
