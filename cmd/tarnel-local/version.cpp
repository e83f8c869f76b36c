/*
 * Prints the build's version and commit as one line and flushes stdout.
 */
#include <cstdio>

#include "cmd/tarnel-local/commands.hpp"

namespace tarnel::cmd {

Error VersionCmd(const Args&) {
  std::printf("tarnel-local %s %s\n", TARNEL_VERSION, TARNEL_COMMIT);
  std::fflush(stdout);
  return {};
}

}  // namespace tarnel::cmd
