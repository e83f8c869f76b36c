/*
 * Builds the Windows list of places for the PDF program by giving the common search the running
 * executable's folder and the real environment.
 */
#include <windows.h>

#include "internal/base/sysenv.hpp"
#include "internal/print/print_file.hpp"

namespace tarnel::print::detail {

namespace {

std::filesystem::path exeFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A length equal to the buffer's means the path was cut short, so the buffer doubles and the
    // call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::vector<std::filesystem::path> platformSumatraCandidates(const std::string& configured) {
  return sumatraCandidates(configured, exeFolder(), [](const char* name) { return sysenv::Getenv(name); });
}

}  // namespace tarnel::print::detail
