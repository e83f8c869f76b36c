/*
 * Reads a variable as plain text, treating unset as empty.
 */
#include "internal/base/sysenv.hpp"

namespace tarnel::sysenv {

std::string Getenv(std::string_view name) {
  return LookupEnv(name).value_or("");
}

}  // namespace tarnel::sysenv
