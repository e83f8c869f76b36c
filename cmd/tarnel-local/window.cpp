// `run` (the window) and `send-to`: the window host takes the arguments.
#include "cmd/tarnel-local/commands.hpp"
#include "internal/ui/host.hpp"

namespace tarnel::cmd {

Error WindowCmd(const Args& args) {
  return ui::Run(args);
}

}  // namespace tarnel::cmd
