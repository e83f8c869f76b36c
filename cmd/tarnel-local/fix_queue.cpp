// `fix-queue`: the elevated helper of the window's process. It reads one
// repair from a file (and deletes it), applies it, and writes how it went
// into a result file the window reads back.
#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/print/fixqueue.hpp"

namespace tarnel::cmd {

Error FixQueueCmd(const Args& args) {
  flags::FlagSet fs("fix-queue");
  std::string spec_file, result_file;
  fs.StringVar(spec_file, "spec-file", "", "what to fix (JSON); read and removed");
  fs.StringVar(result_file, "result-file", "", "where to write how it went (JSON)");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  if (spec_file.empty() || result_file.empty())
    return NewError("--spec-file and --result-file are both needed");
  Error err = print::fixFromSpec(fsutil::FromUtf8(spec_file));
  print::InstallResult result{.OK = !err, .Error = err ? err.Text() : ""};
  if (Error w = print::writeInstallResult(fsutil::FromUtf8(result_file), result))
    return Errorf("the result could not be written: %w", w);
  return err;
}

}  // namespace tarnel::cmd
