// The person's process has no administrator rights: it hands one repair to
// this same executable, started elevated with the command fix-queue, through
// the exchange folder the install helper uses.
#include <system_error>

#include "internal/base/fsutil.hpp"
#include "internal/print/fixqueue.hpp"
#include "internal/print/install.hpp"

namespace tarnel::print {

namespace fs = std::filesystem;

Error fixElevated(const Context& ctx, const FixSpec& spec, const ElevateFunc& elevate) {
  if (!elevate) return errNoElevation;
  Result<fs::path> dir = detail::makeTempDir("tarnel-local-fix-");
  if (!dir) return dir.error();
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*dir};
  fs::path spec_file = *dir / "spec.json";
  fs::path result_file = *dir / "result.json";
  if (Error e = fsutil::WriteFileAtomic(spec_file, json::DumpCompact(spec.ToJson()), {.mode = 0600}))
    return e;
  Error e = elevate(ctx, {"fix-queue", "--spec-file", fsutil::ToUtf8(spec_file), "--result-file",
                          fsutil::ToUtf8(result_file)});
  if (!e) return ReadInstallResult(result_file);
  // A helper that ran and failed ends with a non-zero status, which the hook
  // turns into its own text; the helper's result says what went wrong.
  if (e != ErrAdminDeclined && fs::exists(result_file)) {
    if (Error helper = ReadInstallResult(result_file)) return helper;
  }
  return e;
}

Error fixFromSpec(const fs::path& path) {
  // The exchange folder is the person's: a link in place of the file would
  // have this elevated process read a file of its choosing.
  Result<std::string> text =
      fsutil::ReadFile(path, {.refuse_symlink = true, .max_bytes = 0, .regular_only = true});
  std::error_code ec;
  fs::remove(path, ec);
  if (!text) return Errorf("what to fix could not be read: %w", text.error());
  Result<json::Value> v = json::Parse(*text);
  if (!v) return Errorf("what to fix is not readable: %w", v.error());
  Result<FixSpec> spec = FixSpec::FromJson(*v);
  if (!spec) return Errorf("what to fix is not readable: %w", spec.error());
  if (spec->Queue.empty() && spec->Action != "start_spooler") return NewError("no queue to fix");
  return FixQueue(Background(), *spec);
}

}  // namespace tarnel::print
