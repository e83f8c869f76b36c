#include <cstdlib>
#include <string>

namespace tarnel::platform::powershell {

// No PowerShell here: only a stand-in runs, named with SetProgram or, for a
// whole process (the built program under test), by TARNEL_POWERSHELL.
std::string defaultProgram() {
  const char* named = std::getenv("TARNEL_POWERSHELL");
  return named ? named : "";
}

}  // namespace tarnel::platform::powershell
