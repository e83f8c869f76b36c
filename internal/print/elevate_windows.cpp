// The UAC prompt: PowerShell's Start-Process with the verb RunAs starts the
// program elevated, waits for it and passes its exit code on.
#include <chrono>
#include <string>

#include "internal/base/fsutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/print/install_helper.hpp"
#include "internal/print/powershell.hpp"

namespace tarnel::print {

ElevateFunc Elevator(std::filesystem::path program) {
  return [program = std::move(program)](const Context& ctx, const std::vector<std::string>& args) -> Error {
    std::string line;
    for (const std::string& a : args) {
      if (!line.empty()) line += ' ';
      line += platform::powershell::CommandLineArg(a);
    }
    // Under 'Stop' a declined prompt fails the run with its words; without it
    // "exit $p.ExitCode" would exit 0.
    std::string script = "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath " +
                         Literal(platform::powershell::ProgramPath(fsutil::ToUtf8(program))) +
                         " -ArgumentList " + Literal(line) +
                         " -Verb RunAs -Wait -PassThru -WindowStyle Hidden; exit $p.ExitCode";
    auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::minutes(5));
    PsResult r = ps(run_ctx, script);
    cancel();
    if (!r.Failure) return {};
    std::string text = r.Text();
    if (declinedText(text)) return ErrAdminDeclined;
    return elevationFailed(text, r.Failure);
  };
}

}  // namespace tarnel::print
