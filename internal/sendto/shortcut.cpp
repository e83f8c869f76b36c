/*
 * Builds the PowerShell text for a shortcut, runs it under a deadline and turns a failed run into
 * one error. Remove needs no PowerShell: it deletes the file that EntryPath names.
 */
#include <fmt/format.h>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/sendto/sendto.hpp"

namespace tarnel::sendto {

std::string shortcutScript(std::string_view lnk, std::string_view exe, std::string_view description) {
  namespace ps = platform::powershell;
  // QuoteSingle only doubles the quotes inside a value and the enclosing pair stands in this
  // template, so O'Brien ends up as 'O''Brien'.
  return fmt::format(
      "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('{}'); $s.TargetPath = '{}'; "
      "$s.Arguments = 'send-to'; $s.IconLocation = '{},0'; $s.Description = '{}'; $s.Save()",
      ps::QuoteSingle(lnk), ps::QuoteSingle(exe), ps::QuoteSingle(exe), ps::QuoteSingle(description));
}

namespace {}  // namespace

Error makeShortcut(const Context& ctx, const std::filesystem::path& lnk, const std::filesystem::path& exe) {
  // The shortcut's Save does not create missing folders.
  if (Error e = fsutil::MkdirAll(lnk.parent_path(), 0755)) return e;
  auto [run_ctx, cancel] = WithTimeout(ctx, kScriptDeadline);
  platform::powershell::Output run = platform::powershell::Run(
      run_ctx, shortcutScript(fsutil::ToUtf8(lnk), fsutil::ToUtf8(exe), kDescription));
  cancel();
  if (!run.Failure) return {};
  std::string said = run.Text();
  // PowerShell's own words when it said any; else why it did not run.
  if (said.empty()) return Errorf("sendto: %w", run.Failure);
  // Only the text is carried here, so Is can match run.Failure only when PowerShell printed
  // nothing.
  return NewError("sendto: " + said);
}

Error Remove() {
  Result<std::filesystem::path> path = EntryPath();
  if (!path) return path.error();
  return fsutil::RemoveIfExists(*path);
}

}  // namespace tarnel::sendto
