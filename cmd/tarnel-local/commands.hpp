// The command table of tarnel-local. A command family lives in a file of its
// own in this folder (connect.cpp, fleet.cpp, ...), declares its entry point
// here and takes its line in Commands() (dispatch.cpp).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::cmd {

using Args = std::vector<std::string>;
using CommandFunc = Error (*)(const Args& args);

// How a failed command's error is printed on standard error.
enum class ErrorLine {
  Prefixed,  // "<command>: <error>"
  Bare,      // "<error>": the command's errors name it themselves
  None,      // the command reports its own failures
};

// Writes a command's output to standard output at once.
inline void PrintOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A value of a table, or a dash when it is empty.
inline std::string OrDash(const std::string& s) {
  return s.empty() ? "—" : s;
}

struct Command {
  std::string_view name;
  CommandFunc run;  // null while the command's subsystem is not in this build
  ErrorLine line;
  bool box = false;  // a failure is also shown in a message box (the window has no visible stderr)
};

// Every command word, compared exactly.
std::span<const Command> Commands();

// Normalises the process arguments (without the program's own path): drops a
// desktop launcher's "-psn_…" first argument, and makes a bare start or a
// start by a morviktarnel: link a `run`.
Args Normalise(Args args);

// Runs the command named by args[0] (already normalised) and gives the exit
// status. Attaches to the parent's console first unless the command is `run`.
int Dispatch(const Args& args);

// The usage text, without its final line end.
std::string_view UsageText();

// Entry points of the command families.
Error VersionCmd(const Args& args);
Error HeadlessCmd(const Args& args);
Error IppPocCmd(const Args& args);
Error PrintersCmd(const Args& args);
Error ConnectCmd(const Args& args);
Error SendCmd(const Args& args);
Error DoctorCmd(const Args& args);
Error FoldersCmd(const Args& args);
Error InstallPrinterCmd(const Args& args);
Error FixQueueCmd(const Args& args);
Error FleetCmd(const Args& args);
Error ServiceCmd(const Args& args);
Error UpdateApplyCmd(const Args& args);
Error WindowCmd(const Args& args);

}  // namespace tarnel::cmd
