#include "internal/print/print_file.hpp"

namespace tarnel::print::detail {

// The program has no home here: only a configured path is looked at.
std::vector<std::filesystem::path> platformSumatraCandidates(const std::string& configured) {
  return sumatraCandidates(configured, {}, [](const char*) { return std::string(); });
}

}  // namespace tarnel::print::detail
