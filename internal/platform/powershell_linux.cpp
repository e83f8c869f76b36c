#include <string>

namespace tarnel::platform::powershell {

// No PowerShell here: only a stand-in named with SetProgram runs.
std::string defaultProgram() {
  return "";
}

}  // namespace tarnel::platform::powershell
