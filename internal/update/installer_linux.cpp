/*
 * Ends Install with an error after its checks, starting nothing.
 */
#include "internal/update/installer.hpp"

namespace tarnel::update {

Error osInstall(const std::filesystem::path&, const std::filesystem::path&) {
  return ErrInstallUnsupported;
}

}  // namespace tarnel::update
