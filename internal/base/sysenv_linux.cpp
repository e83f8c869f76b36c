/*
 * Hands paths, variables and arguments to the C library and POSIX calls as the bytes they are,
 * without conversion.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/sysenv.hpp"

namespace tarnel::sysenv {

std::vector<std::string> Arguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past the end of the range.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int OpenDescriptor(const std::filesystem::path& path, int flags, int mode) {
  return ::open(path.c_str(), flags, mode);
}

std::string UserName() {
  // An unset or empty USER falls through to the account of the effective user id.
  if (std::string u = Getenv("USER"); !u.empty()) return u;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "";
}

void UseUtf8Console() {}

}  // namespace tarnel::sysenv
