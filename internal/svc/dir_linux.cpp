// The service's folder here: PROGRAMDATA when set (tests, and a layout that
// mirrors Windows), else the machine-wide state folder.
#include <cstdlib>

#include "internal/svc/svc.hpp"

namespace tarnel::svc {

std::filesystem::path Dir() {
  const char* v = std::getenv("PROGRAMDATA");
  std::filesystem::path base = (v && *v) ? std::filesystem::path(v) : std::filesystem::path("/var/lib");
  return base / kFolderName;
}

}  // namespace tarnel::svc
