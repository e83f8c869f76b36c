// The child processes of the print module's PowerShell runner: started
// without a shell and without a window, standard output and standard error
// read apart (a script's answer is its standard output alone), and ended
// together with every process they started when the context ends.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::print::detail {

struct ChildOutput {
  int exit_code = 0;  // -1 when the child ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs program (a path, or a name looked up in the search path) with args to
// its end. A child that ran is a result whatever its exit code; the errors are
// a child that could not start and the end of ctx, after which the child and
// what it started have been killed (Is ctx.Err()).
Result<ChildOutput> runChild(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args);

}  // namespace tarnel::print::detail
