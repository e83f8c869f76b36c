// A program started on its own: not waited for, not ended with this process
// and not a child left for this process to reap.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::proc {

struct DetachedCommand {
  // A path, or a name looked up in PATH (as proc::LookPath).
  std::string program{};
  std::vector<std::string> args{};  // without the program itself
  // Windows: the window of a windowed program is hidden (a console program
  // never gets one). An installer whose dialogs the person sees sets false.
  bool hidden = true;
  // Windows: started outside this process's job, so that it outlives a
  // service whose job ends with it (refused where the job does not allow it).
  bool breakaway = false;
};

// Starts cmd with its standard streams on the null device and none of this
// process's other descriptors or handles, in a session (a process group on
// Windows) of its own. Gives its process id; the errors are a program not
// found (Is ErrNotFound) and one that could not be started.
Result<int> StartDetached(const DetachedCommand& cmd);

}  // namespace tarnel::proc
