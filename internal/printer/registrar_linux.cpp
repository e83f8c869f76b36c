// On this platform the print system is CUPS.
#include "internal/printer/registrar.hpp"

namespace tarnel::printer {

std::shared_ptr<Registrar> NewOSRegistrar(const std::string&) {
  return NewCupsRegistrar();
}

std::vector<std::string> PhysicalPrinters(const Context& ctx) {
  return CupsPhysicalPrinters(ctx);
}

}  // namespace tarnel::printer
