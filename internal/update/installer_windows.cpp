#include <windows.h>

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

struct Started {
  DWORD pid = 0;
};

Result<Started> start(const std::wstring& program, const std::vector<std::string>& args, DWORD flags,
                      bool hidden) {
  std::vector<std::string> all{win32::Narrow(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring line = win32::Widen(windowsCommandLine(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      flags | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return Fail(win32::LastError("CreateProcessW"));
  }
  Started s{pi.dwProcessId};
  // Released at once: neither process is waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return s;
}

}  // namespace

Error osInstall(const std::filesystem::path& installer, const std::filesystem::path& exe) {
  std::wstring sys = installerSystemFolder();
  Result<Started> msi =
      start(sys + L"\\msiexec.exe", msiexecArgs(win32::Narrow(installer.wstring())), 0, false);
  if (!msi) return Errorf("msiexec could not be started: %w", msi.error());
  std::vector<std::string> ps = {
      "-NoProfile", "-NonInteractive", "-WindowStyle",
      "Hidden",     "-Command",        windowsWatcherScript(win32::Narrow(exe.wstring()), msi->pid)};
  Result<Started> watcher = start(sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe", ps,
                                  DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, true);
  if (!watcher) return Errorf("the relaunch watcher could not be started: %w", watcher.error());
  return {};
}

}  // namespace tarnel::update
