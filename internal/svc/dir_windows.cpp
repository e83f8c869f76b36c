/*
 * Places the service's folder under PROGRAMDATA, or under C:\ProgramData when that variable is
 * empty.
 */
#include "internal/base/fsutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::svc {

std::filesystem::path Dir() {
  const std::string v = sysenv::Getenv("PROGRAMDATA");
  const std::filesystem::path base =
      v.empty() ? std::filesystem::path(L"C:\\ProgramData") : fsutil::FromUtf8(v);
  return base / fsutil::FromUtf8(kFolderName);
}

}  // namespace tarnel::svc
