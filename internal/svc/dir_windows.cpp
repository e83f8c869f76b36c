#include <cstdlib>

#include "internal/base/fsutil.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::svc {

std::filesystem::path Dir() {
  const wchar_t* v = _wgetenv(L"PROGRAMDATA");
  std::filesystem::path base =
      (v && *v) ? std::filesystem::path(v) : std::filesystem::path(L"C:\\ProgramData");
  return base / fsutil::FromUtf8(kFolderName);
}

}  // namespace tarnel::svc
