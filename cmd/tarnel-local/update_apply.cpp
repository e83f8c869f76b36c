// `update-apply`: the updater copy's work, or an administrator's by hand:
// installs a release over the service's program and starts it again.
#include <fmt/format.h>

#include <cstdio>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/svc/svc.hpp"
#include "internal/update/apply.hpp"

namespace tarnel::cmd {

// Settles the defaults, then leaves all the work to update::ApplyMSI. The service name and the
// time limit are constants, so no flag can change them.
Error UpdateApplyCmd(const Args& args) {
  std::string installer, version, result, log;
  flags::FlagSet fs("update-apply");
  fs.StringVar(installer, "installer", "", "the .msi to install");
  // Passed on as given, so it stays empty when the flag is left out.
  fs.StringVar(version, "version", "", "the version it installs (for the result)");
  fs.StringVar(result, "result", "",
               "where to write the result for the service (default: the service's directory)");
  fs.StringVar(log, "log", "", "msiexec's verbose log (default: next to the installer)");
  if (auto parsed = fs.Parse(args); !parsed) return parsed.error();
  if (installer.empty()) return NewError("update-apply --installer <file.msi>");
  std::filesystem::path result_path = result.empty()
                                          ? svc::Dir() / "updates" / fsutil::FromUtf8(update::kResultName)
                                          : fsutil::FromUtf8(result);
  // Must follow the check for an empty installer. The suffix goes after the whole name: setup.msi
  // logs to setup.msi.log.
  if (log.empty()) log = installer + ".log";
  if (Error e = update::ApplyMSI(fsutil::FromUtf8(installer), version, update::kServiceName,
                                 fsutil::FromUtf8(log), result_path, update::kApplyTimeout))
    return e;
  // Reached only when ApplyMSI returned no error; a failure goes back to the caller with nothing
  // printed here.
  fmt::print(stdout, "installed; the service is running again. msiexec log: {}\n", log);
  std::fflush(stdout);
  return {};
}

}  // namespace tarnel::cmd
