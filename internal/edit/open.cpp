/*
 * Hands a path to the platform's shell opener and returns its error unchanged.
 */
#include "internal/edit/edit.hpp"
#include "internal/platform/shell.hpp"

namespace tarnel::edit {

Error Open(const std::string& path) {
  return platform::ShellOpen(path);
}

}  // namespace tarnel::edit
