/*
 * Puts the end of a child, as held in Output, into an Error, naming a few signals and numbering
 * the others.
 */
#include "internal/base/proc.hpp"

#include <csignal>

namespace tarnel::proc {

namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
#ifdef SIGKILL
    case SIGKILL:
      return "killed";
#endif
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

Error ExitError(const Output& out) {
  // Tested first because Run sets exit_code to -1 for a signal.
  if (out.signal) return Errorf("signal: %s", signalName(out.signal));
  if (out.exit_code != 0) return Errorf("exit status %d", out.exit_code);
  return {};
}

}  // namespace tarnel::proc
