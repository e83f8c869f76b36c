// The process's console and its last-resort error display. The executable is a
// GUI program on Windows: it has no console of its own, so the one-shot
// commands borrow their parent's, and a window start that fails shows its
// error in a message box. Elsewhere both are no-ops: the standard streams are
// already those of the parent, and there is no desktop to show a box on.
#pragma once

#include <string_view>

namespace tarnel::platform {

// Attaches to the parent process's console, when it has one, and makes its
// output the process's standard output and error, where the parent did not
// send them to a file or a pipe. Without a parent console nothing changes.
void AttachParentConsole();

// Shows text in an ownerless error message box titled "MORVIK Tarnel Local".
void FatalBox(std::string_view text);

}  // namespace tarnel::platform
