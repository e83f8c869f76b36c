/*
 * Names the program by file name alone, leaving Windows to find it.
 */
#include <string>

namespace tarnel::platform::powershell {

std::string defaultProgram() {
  return "powershell.exe";
}

}  // namespace tarnel::platform::powershell
