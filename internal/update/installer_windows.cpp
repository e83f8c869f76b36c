#include <windows.h>

#include "internal/base/detach.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/update/installer.hpp"

namespace tarnel::update {

namespace {

// The folder of the system's own programs, so that msiexec and PowerShell
// are never looked up in the current folder or the PATH.
std::wstring installerSystemFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  if (n == 0 || n >= buf.size()) return L"C:\\Windows\\System32";
  buf.resize(n);
  return buf;
}

}  // namespace

Error osInstall(const std::filesystem::path& installer, const std::filesystem::path& exe) {
  std::wstring sys = installerSystemFolder();
  // msiexec shows its own progress to the person.
  Result<int> msi = proc::StartDetached({.program = win32::Narrow(sys + L"\\msiexec.exe"),
                                         .args = msiexecArgs(win32::Narrow(installer.wstring())),
                                         .hidden = false});
  if (!msi) return Errorf("msiexec could not be started: %w", msi.error());
  std::vector<std::string> ps = {
      "-NoProfile",   "-NonInteractive",
      "-WindowStyle", "Hidden",
      "-Command",     windowsWatcherScript(win32::Narrow(exe.wstring()), static_cast<uint32_t>(*msi))};
  Result<int> watcher = proc::StartDetached(
      {.program = win32::Narrow(sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe"), .args = ps});
  if (!watcher) return Errorf("the relaunch watcher could not be started: %w", watcher.error());
  return {};
}

}  // namespace tarnel::update
