#include "cmd/tarnel-local/commands.hpp"

int main(int argc, char** argv) {
  tarnel::cmd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarnel::cmd::Dispatch(tarnel::cmd::Normalise(std::move(args)));
}
