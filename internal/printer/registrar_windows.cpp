// On Windows the queues are Windows printers made through PowerShell.
#include "internal/printer/registrar.hpp"

namespace tarnel::printer {

std::shared_ptr<Registrar> NewOSRegistrar(const std::string& spool_dir) {
  return NewPowerShellRegistrar(spool_dir);
}

std::vector<std::string> PhysicalPrinters(const Context& ctx) {
  return PowerShellPhysicalPrinters(ctx);
}

}  // namespace tarnel::printer
