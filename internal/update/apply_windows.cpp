// The updater's Windows side: the Service Control Manager, msiexec from the
// system's folder, a delete scheduled for the next start of Windows, a
// detached start that outlives the service, and the owner test of the
// service's files.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "internal/base/detach.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/update/apply.hpp"
#include "internal/update/installer.hpp"

namespace tarnel::update {

namespace fs = std::filesystem;

namespace {

// On success the call gives the length without the closing null, so resize cuts the buffer to the
// path. When the buffer is too small it gives the size needed, which the same test as for 0 turns
// into the usual folder.
std::wstring systemFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  if (n == 0 || n >= buf.size()) return L"C:\\Windows\\System32";
  buf.resize(n);
  return buf;
}

// Owns both handles. Connect must come before Open, and Open before the other calls, which use the
// service's handle.
class SCMControl : public ServiceControl {
 public:
  ~SCMControl() override { Close(); }
  Error Connect() override {
    m_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!m_) return win32::LastError("OpenSCManagerW");
    return {};
  }
  Error Open(const std::string& name) override {
    // One right for each method that follows: State, RequestStart, RequestStop and CommandLine. An
    // account lacking one of them fails here, before the service is stopped.
    s_ = OpenServiceW(m_, win32::Widen(name).c_str(),
                      SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | SERVICE_QUERY_CONFIG);
    if (!s_) return win32::LastError("OpenServiceW");
    return {};
  }
  Result<uint32_t> State() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s_, &st)) return Fail(win32::LastError("QueryServiceStatus"));
    return uint32_t(st.dwCurrentState);
  }
  Error RequestStop() override {
    SERVICE_STATUS st{};
    // Returns once the service has taken the request, not once it has stopped. The caller has to
    // poll State until it gives kStopped.
    if (!ControlService(s_, SERVICE_CONTROL_STOP, &st)) return win32::LastError("ControlService");
    return {};
  }
  Error RequestStart() override {
    if (!StartServiceW(s_, 0, nullptr)) return win32::LastError("StartServiceW");
    return {};
  }
  Result<std::string> CommandLine() override {
    DWORD need = 0;
    // Meant to fail: without a buffer it only reports the size needed. If that stays 0, the call
    // failed for another reason.
    QueryServiceConfigW(s_, nullptr, 0, &need);
    if (need == 0) return Fail(win32::LastError("QueryServiceConfigW"));
    std::vector<BYTE> buf(need);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(s_, cfg, need, &need)) return Fail(win32::LastError("QueryServiceConfigW"));
    // The pointer leads into buf, so the text is copied out before buf is gone.
    return cfg->lpBinaryPathName ? win32::Narrow(cfg->lpBinaryPathName) : std::string();
  }
  // Clears both handles, so the destructor does nothing after an explicit Close.
  void Close() override {
    if (s_) CloseServiceHandle(s_);
    if (m_) CloseServiceHandle(m_);
    s_ = m_ = nullptr;
  }

 private:
  SC_HANDLE m_ = nullptr, s_ = nullptr;
};

// Waits for the program to end or for the context to be done. The exit code is handed back as it
// is; an error means the program did not start or was cancelled.
Result<int> runHidden(const std::wstring& program, const std::vector<std::string>& args, const Context& ctx) {
  std::vector<std::string> all{win32::Narrow(program)};
  all.insert(all.end(), args.begin(), args.end());
  // Kept in a variable of its own because CreateProcessW may write into the command line it is
  // given.
  std::wstring line = win32::Widen(windowsCommandLine(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag wShowWindow below would be ignored.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return Fail(win32::LastError("CreateProcessW"));
  CloseHandle(pi.hThread);
  // Waits in steps of half a second, so a cancelled context is noticed within about that time.
  while (WaitForSingleObject(pi.hProcess, 500) == WAIT_TIMEOUT) {
    if (ctx.Done()) {
      TerminateProcess(pi.hProcess, 1);
      // TerminateProcess only begins the ending. Waiting for it makes sure the program no longer
      // runs when the caller goes on to deal with the files.
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hProcess);
      return Fail(ctx.Err());
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return int(code);
}

class Msiexec : public InstallerRunner {
 public:
  explicit Msiexec(fs::path p) : p_(p.empty() ? fs::path(systemFolder() + L"\\msiexec.exe") : std::move(p)) {}
  Result<int> Run(const Context& ctx, const std::vector<std::string>& args) override {
    return runHidden(p_.wstring(), args, ctx);
  }

 private:
  fs::path p_;
};

}  // namespace

std::unique_ptr<ServiceControl> PlatformServiceControl() {
  return std::make_unique<SCMControl>();
}

std::unique_ptr<InstallerRunner> ProgramInstaller(fs::path program) {
  return std::make_unique<Msiexec>(std::move(program));
}

// True means deleted, already gone, or scheduled for deletion, so the file may still be there
// afterwards.
bool removeOrScheduleDelete(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec) || !fs::exists(path, ec)) return true;
  // Still in use: deleted at the next start of Windows.
  return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

// With breakaway the process leaves this process's job, so that it is not ended together with it.
Error startDetached(const fs::path& program, const std::vector<std::string>& args, bool breakaway) {
  Result<int> started =
      proc::StartDetached({.program = fsutil::ToUtf8(program), .args = args, .breakaway = breakaway});
  if (!started) return started.error();
  return {};
}

// Starts PowerShell by its full path and hands it the script as a single argument. It asks for no
// breakaway from the job.
Error startRestart(const std::string& script) {
  fs::path ps = systemFolder() + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  return startDetached(ps, {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script},
                       false);
}

bool ownedByService(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  // A path that cannot be read is refused, and so is a reparse point such as a link, whose own
  // owner says nothing about its target.
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // The owner points into sd, so it is tested before LocalFree. Only the system account and the
  // Administrators group count; a file owned by a single administrator's own account does not.
  bool ok = owner &&
            (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  LocalFree(sd);
  return ok;
}

}  // namespace tarnel::update
