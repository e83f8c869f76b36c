// No driver store here: only a stand-in program named by TARNEL_PNPUTIL
// runs, started as pnputil.exe would be.
#include <cstdlib>

#include "internal/base/proc.hpp"
#include "internal/print/install.hpp"

namespace tarnel::print::detail {

namespace {
const Error ErrNoPnputil = NewError("this platform has no driver store (pnputil)");
}

Result<PnputilRun> runPnputil(const Context& ctx, const std::filesystem::path& inf) {
  const char* program = std::getenv("TARNEL_PNPUTIL");
  if (program == nullptr || *program == '\0') return Fail(ErrNoPnputil);
  Result<proc::Output> out =
      proc::Run(ctx, {.program = program, .args = {"/add-driver", inf.string(), "/install"}});
  if (!out) return Fail(out.error());
  if (out->exit_code < 0) return Fail(proc::ExitError(*out));
  return PnputilRun{.Exit = out->exit_code, .Output = std::move(out->output)};
}

}  // namespace tarnel::print::detail
