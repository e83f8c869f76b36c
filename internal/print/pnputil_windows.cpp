// pnputil.exe of the Windows folder, with its window hidden.
#include <cstdlib>

#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/print/install.hpp"

namespace tarnel::print::detail {

Result<PnputilRun> runPnputil(const Context& ctx, const std::filesystem::path& inf) {
  std::string root = sysenv::Getenv("SystemRoot");
  // The full path is built, so no search by program name takes place; C:\Windows stands in when
  // SystemRoot is empty.
  std::filesystem::path program =
      fsutil::FromUtf8(root.empty() ? "C:\\Windows" : root) / "System32" / "pnputil.exe";
  Result<proc::Output> out = proc::Run(
      ctx, {.program = fsutil::ToUtf8(program), .args = {"/add-driver", fsutil::ToUtf8(inf), "/install"}});
  if (!out) return Fail(out.error());
  // Only a negative exit code is an error here. Zero and positive codes go back in Exit with the
  // output, for the caller to judge.
  if (out->exit_code < 0) return Fail(proc::ExitError(*out));
  return PnputilRun{.Exit = out->exit_code, .Output = std::move(out->output)};
}

}  // namespace tarnel::print::detail
