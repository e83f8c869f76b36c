// The service's hand-over to the updater, the window's restart onto the
// service's program, and the test of one installation.
#include <fmt/format.h>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/update/apply.hpp"
#include "internal/update/installer.hpp"
#include "internal/update/update.hpp"

namespace tarnel::update {

namespace fs = std::filesystem;

// The platform's side (apply_windows.cpp, apply_linux.cpp).
Error startRestart(const std::string& script);

namespace {

// Puts a runnable copy at to. The content is first written under a ".tmp" name, so an interrupted
// copy never stands under the final name.
Error copyFile(const fs::path& from, const fs::path& to) {
  if (Error e = fsutil::MkdirOwnerOnly(to.parent_path())) return e;
  fs::path tmp = to;
  tmp += ".tmp";
  std::error_code ec;
  // Clears what an earlier interrupted run may have left; having nothing to remove is no error.
  fs::remove(tmp, ec);
  if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec))
    return Errorf("copy %s: %s", fsutil::ToUtf8(from), ec.message());
  fs::permissions(tmp, fs::perms::owner_all, ec);
  // If the old file cannot be removed, as with a program still running on Windows, the rename is
  // what reports it.
  fs::remove(to, ec);
  fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code gone;
    fs::remove(tmp, gone);
    return Errorf("rename %s: %s", fsutil::ToUtf8(tmp), ec.message());
  }
  return {};
}

}  // namespace

// The command line of the copied program: the subcommand, then options each followed by its value.
// The log sits beside the installer, "t.msi" giving "t.msi.log", the same name msiexecArgs uses.
std::vector<std::string> updaterArgs(const fs::path& installer, std::string_view version,
                                     const fs::path& config_dir) {
  std::string inst = fsutil::ToUtf8(installer);
  return {"update-apply",
          "--installer",
          inst,
          "--version",
          std::string(version),
          "--result",
          fsutil::ToUtf8(config_dir / "updates" / fsutil::FromUtf8(kResultName)),
          "--log",
          inst + ".log"};
}

// Runs the update from a copy of the current program, so that the installer can replace the
// original while the updater works. Success means only that the updater started; the outcome
// belongs in the file passed as --result.
Error StartServiceUpdate(const fs::path& installer, std::string_view version, const fs::path& config_dir,
                         const Logger& log) {
  Result<fs::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  fs::path updater = config_dir / "updates" / fsutil::FromUtf8(kUpdaterName);
  if (Error e = copyFile(*exe, updater)) return Errorf("the updater could not be prepared: %w", e);
  std::vector<std::string> args = updaterArgs(installer, version, config_dir);
  if (Error e = startDetached(updater, args, true)) {
    // A job that forbids breaking away still lets a child of its own start.
    if (Error again = startDetached(updater, args, false))
      return Errorf("the updater could not be started: %w", again);
  }
  log.Info("update: handed to the updater", {{"version", version}, {"installer", fsutil::ToUtf8(installer)}});
  return {};
}

// Reduces a program path to what identifies its installation: the bundle for an ".app", otherwise
// the folder. "C:\Tarnel\a.exe" gives "C:\Tarnel", so two programs in one folder count as one
// installation. With no separator, or only a leading one, the whole path stands.
std::string installOf(std::string_view path) {
  std::string target = launchTarget(path);
  if (strutil::ToLower(target).ends_with(".app"))
    return fsutil::ToUtf8(fsutil::FromUtf8(target).lexically_normal());
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos || sep == 0) return std::string(path);
  return std::string(path.substr(0, sep));
}

// An empty path matches nothing, not even another empty one.
bool SameInstall(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.empty() || b.empty()) return false;
  std::string ia = installOf(a), ib = installOf(b);
  return ignore_case ? strutil::EqualFold(ia, ib) : ia == ib;
}

// Wait-Process fails when the process has already ended; the catch lets the script go on to the
// start. Doubled braces are fmt's escape for single ones, and psQuote keeps the path one literal.
std::string windowsRestartScript(std::string_view exe, uint32_t pid) {
  return fmt::format(
      "$exe = {0}\n"
      "try {{ Wait-Process -Id {1} -ErrorAction Stop }} catch {{ }}\n"
      "Start-Sleep -Seconds 1\n"
      // Start-Process takes -FilePath as a wildcard: a program in a folder
      // with brackets would start a namesake's program, or none.
      "if (Test-Path -LiteralPath $exe) {{ Invoke-Item -LiteralPath $exe }}\n",
      psQuote(exe), pid);
}

// The script waits without a time limit for this very process, so the program starts again only
// once the caller exits.
Error Restart(const fs::path& exe) {
  return startRestart(windowsRestartScript(fsutil::ToUtf8(exe), uint32_t(platform::CurrentPid())));
}

// Gives exe back unchanged, or an empty string when a check refuses it. Both the folder and
// service.json must belong to the service, and exe must share an installation with own_exe, letter
// case aside.
std::string trustedServiceExe(const fs::path& status_dir, std::string_view exe, std::string_view own_exe) {
  if (exe.empty() || status_dir.empty()) return "";
  // Any local account could have made the folder before the service did.
  if (!ownedByService(status_dir) || !ownedByService(status_dir / "service.json")) return "";
  if (!SameInstall(exe, own_exe, true)) return "";
  return std::string(exe);
}

}  // namespace tarnel::update
