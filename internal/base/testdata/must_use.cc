// Compiled by CTest twice: as it stands it must compile; with DROP defined it
// drops a Result, which must not compile.
#include "internal/base/error.hpp"

namespace {

tarnel::Result<int> answer() {
  return 42;
}
tarnel::Result<void> done() {
  return tarnel::Fail(tarnel::NewError("no"));
}

}  // namespace

int main() {
#ifdef DROP
  answer();
#else
  tarnel::Ignore(answer(), "the check only needs it to compile");
#endif
  tarnel::Ignore(done(), "the check only needs it to compile");
  return 0;
}
