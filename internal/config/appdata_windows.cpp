#include <cstdlib>

#include "internal/config/appdata.hpp"

namespace tarnel::config {

std::optional<std::filesystem::path> localAppData() {
  const wchar_t* v = _wgetenv(L"LOCALAPPDATA");
  if (v == nullptr || *v == L'\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace tarnel::config
