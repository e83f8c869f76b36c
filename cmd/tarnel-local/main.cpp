/*
 * Sets a UTF-8 console, normalises the arguments and returns the dispatched command's result.
 */
#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/sysenv.hpp"

int main(int argc, char** argv) {
  tarnel::sysenv::UseUtf8Console();
  tarnel::cmd::Args args = tarnel::sysenv::Arguments(argc, argv);
  return tarnel::cmd::Dispatch(tarnel::cmd::Normalise(std::move(args)));
}
