// pnputil.exe of the Windows folder, with its window hidden.
#include <cstdlib>

#include "internal/base/proc.hpp"
#include "internal/print/install.hpp"

namespace tarnel::print::detail {

Result<PnputilRun> runPnputil(const Context& ctx, const std::filesystem::path& inf) {
  const char* root = std::getenv("SystemRoot");
  std::filesystem::path program =
      std::filesystem::path(root != nullptr && *root != '\0' ? root : "C:\\Windows") / "System32" /
      "pnputil.exe";
  Result<proc::Output> out =
      proc::Run(ctx, {.program = program.string(), .args = {"/add-driver", inf.string(), "/install"}});
  if (!out) return Fail(out.error());
  if (out->exit_code < 0) return Fail(proc::ExitError(*out));
  return PnputilRun{.Exit = out->exit_code, .Output = std::move(out->output)};
}

}  // namespace tarnel::print::detail
