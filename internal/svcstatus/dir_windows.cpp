#include <cstdlib>

#include "internal/svcstatus/svcstatus.hpp"

namespace tarnel::svcstatus {

std::filesystem::path Dir() {
  const wchar_t* v = _wgetenv(L"PROGRAMDATA");
  std::filesystem::path base =
      (v && *v) ? std::filesystem::path(v) : std::filesystem::path(L"C:\\ProgramData");
  return base / kFolderName;
}

}  // namespace tarnel::svcstatus
