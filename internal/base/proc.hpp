// Child processes bound to a Context: started without a shell, standard output
// and standard error collected together, killed (with the processes they
// started) when the context ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::proc {

inline const Error ErrNotFound = NewError("executable file not found in $PATH");

struct Command {
  // A path, or a name looked up in PATH.
  std::string program{};
  std::vector<std::string> args{};  // without the program itself
  // Written to the child's standard input, which is then closed; without it
  // the child reads from the null device.
  std::optional<std::string> stdin_text{};
  // Added to (or replacing in) the environment the child inherits.
  std::vector<std::pair<std::string, std::string>> env{};
  // The child's working folder (empty: this process's).
  std::filesystem::path dir{};
  // Most bytes of output kept (0: all); the rest is read and dropped.
  size_t max_output = 0;
  // Standard error read apart into Output::error_output (with the same
  // bound), for a child whose standard output alone is its answer.
  bool separate_stderr = false;
};

struct Output {
  // The exit status, or -1 when the child ended by a signal.
  int exit_code = 0;
  int signal = 0;              // the signal that ended the child, or 0
  std::string output{};        // standard output and standard error interleaved
  std::string error_output{};  // standard error, with Command::separate_stderr
  bool Success() const { return exit_code == 0; }
};

// Runs cmd to its end. A child that ran is a success whatever its exit status
// (see ExitError); the errors are a child that could not start (Is ErrNotFound
// when the program is not found) and the end of ctx, after which the child has
// been killed (Is ctx.Err()).
Result<Output> Run(const Context& ctx, const Command& cmd);

// "exit status 3", "signal: killed", or no error for a success.
Error ExitError(const Output& out);

// The path of the program name as PATH finds it (a name holding a "/" is taken
// as it stands), or ErrNotFound.
Result<std::filesystem::path> LookPath(std::string_view name);

}  // namespace tarnel::proc
