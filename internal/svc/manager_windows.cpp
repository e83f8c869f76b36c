// The Service Control Manager: the service's definition installed and
// removed, its state read and changed, and the service run answering it.
#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/svc/manager.hpp"

namespace tarnel::svc {

namespace {

using win32::Widen;

// Closes a service handle on every path.
struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE v = nullptr) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

Error failed(std::string_view verb, const Definition& d, const Error& cause) {
  return Errorf("Failed to %s %s: %w", verb, d.DisplayName, cause);
}

Error lastError(std::string_view call) {
  DWORD code = GetLastError();
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return ErrNotInstalled;
  return win32::ErrorOf(call, code);
}

// The service opened with the rights asked for, or the reason it could not be.
Result<std::pair<std::shared_ptr<Handle>, std::shared_ptr<Handle>>> open(const std::string& name,
                                                                         DWORD manager_rights, DWORD rights) {
  auto m = std::make_shared<Handle>(OpenSCManagerW(nullptr, nullptr, manager_rights));
  if (!*m) return Fail(win32::LastError("OpenSCManagerW"));
  auto s = std::make_shared<Handle>(OpenServiceW(m->h, Widen(name).c_str(), rights));
  if (!*s) return Fail(lastError("OpenServiceW"));
  return std::make_pair(m, s);
}

Result<DWORD> stateOf(SC_HANDLE s) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(s, &st)) return Fail(win32::LastError("QueryServiceStatus"));
  return st.dwCurrentState;
}

// The program and its arguments as one command line the C runtime splits
// back into them.
std::wstring commandLine(const Definition& d) {
  std::string line = platform::powershell::CommandLineArg(fsutil::ToUtf8(d.Program));
  for (const std::string& a : d.Arguments) line += " " + platform::powershell::CommandLineArg(a);
  return Widen(line);
}

// Double-null-terminated list.
std::wstring dependencies(const Definition& d) {
  std::wstring out;
  for (const std::string& dep : d.Dependencies) {
    out += Widen(dep);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

Error waitStopped(SC_HANDLE s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Result<DWORD> st = stateOf(s);
    if (!st) return st.error();
    if (*st == SERVICE_STOPPED) return {};
    if (std::chrono::steady_clock::now() >= end) return NewError("the service did not stop in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// ---- the service run ----

struct Running {
  std::wstring name;
  Program* program = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stop = nullptr;
  Error err;
};
std::atomic<Running*> running{nullptr};

void report(Running& r, DWORD state, DWORD accepted = 0) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = NO_ERROR;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
  SetServiceStatus(r.status, &st);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID ctx) {
  auto* r = static_cast<Running*>(ctx);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(*r, SERVICE_STOP_PENDING);
      SetEvent(r->stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Running* r = running.load();
  if (!r) return;
  r->status = RegisterServiceCtrlHandlerExW(r->name.c_str(), onControl, r);
  if (!r->status) {
    r->err = win32::LastError("RegisterServiceCtrlHandlerExW");
    return;
  }
  report(*r, SERVICE_START_PENDING);
  if (Error e = r->program->Start()) {
    r->err = e;
    report(*r, SERVICE_STOPPED);
    return;
  }
  report(*r, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  WaitForSingleObject(r->stop, INFINITE);
  r->err = r->program->Stop();
  report(*r, SERVICE_STOPPED);
}

HANDLE console_stop = nullptr;
BOOL WINAPI onConsole(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  if (console_stop) SetEvent(console_stop);
  return TRUE;
}

class SCM : public ServiceManager {
 public:
  Error Install(const Definition& d) override {
    Handle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!m) return failed("install", d, win32::LastError("OpenSCManagerW"));
    if (Handle existing(OpenServiceW(m.h, Widen(d.Name).c_str(), SERVICE_QUERY_STATUS)); existing)
      return failed("install", d, Errorf("service %s already exists", d.Name));
    std::wstring line = commandLine(d);
    std::wstring deps = dependencies(d);
    Handle s(CreateServiceW(m.h, Widen(d.Name).c_str(), Widen(d.DisplayName).c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS,
                            d.AutoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                            line.c_str(), nullptr, nullptr, deps.c_str(), nullptr, nullptr));
    if (!s) return failed("install", d, win32::LastError("CreateServiceW"));
    std::wstring text = Widen(d.Description);
    SERVICE_DESCRIPTIONW desc{text.data()};
    if (!ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
      Error e = win32::LastError("ChangeServiceConfig2W");
      DeleteService(s.h);
      return failed("install", d, e);
    }
    SC_ACTION restart{SC_ACTION_RESTART, DWORD(std::chrono::milliseconds(d.RestartDelay).count())};
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = DWORD(d.ResetAfter.count());
    actions.cActions = 1;
    actions.lpsaActions = &restart;
    if (!ChangeServiceConfig2W(s.h, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
      Error e = win32::LastError("ChangeServiceConfig2W");
      DeleteService(s.h);
      return failed("install", d, e);
    }
    return {};
  }

  Error Uninstall(const Definition& d) override {
    auto o = open(d.Name, SC_MANAGER_CONNECT, DELETE);
    if (!o) return failed("uninstall", d, o.error());
    if (!DeleteService(o->second->h)) return failed("uninstall", d, win32::LastError("DeleteService"));
    return {};
  }

  Error Start(const Definition& d) override {
    auto o = open(d.Name, SC_MANAGER_CONNECT, SERVICE_START);
    if (!o) return failed("start", d, o.error());
    if (!StartServiceW(o->second->h, 0, nullptr))
      return failed("start", d, win32::LastError("StartServiceW"));
    return {};
  }

  Error Stop(const Definition& d) override {
    if (Error e = stop(d)) return failed("stop", d, e);
    return {};
  }

  Error Restart(const Definition& d) override {
    if (Error e = stop(d)) return failed("restart", d, e);
    auto o = open(d.Name, SC_MANAGER_CONNECT, SERVICE_START);
    if (!o) return failed("restart", d, o.error());
    if (!StartServiceW(o->second->h, 0, nullptr))
      return failed("restart", d, win32::LastError("StartServiceW"));
    return {};
  }

  Result<RunState> Status(const Definition& d) override {
    auto o = open(d.Name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS);
    if (!o) return Fail(o.error());
    Result<DWORD> st = stateOf(o->second->h);
    if (!st) return Fail(st.error());
    switch (*st) {
      case SERVICE_RUNNING:
      case SERVICE_START_PENDING:
        return RunState::Running;
      case SERVICE_STOPPED:
      case SERVICE_STOP_PENDING:
      case SERVICE_PAUSED:
      case SERVICE_PAUSE_PENDING:
      case SERVICE_CONTINUE_PENDING:
        return RunState::Stopped;
      default:
        return RunState::Unknown;
    }
  }

  // Started by the service manager: the parent process is services.exe.
  bool UnderManager() override {
    DWORD self = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    DWORD parent = 0;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    }
    bool services = false;
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok && parent != 0; ok = Process32NextW(snap, &e)) {
      if (e.th32ProcessID == parent) services = _wcsicmp(e.szExeFile, L"services.exe") == 0;
    }
    CloseHandle(snap);
    return services;
  }

  Error Run(const Definition& d, Program& p) override {
    if (!UnderManager()) {
      console_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      SetConsoleCtrlHandler(onConsole, TRUE);
      Error err = p.Start();
      if (!err) {
        WaitForSingleObject(console_stop, INFINITE);
        err = p.Stop();
      }
      SetConsoleCtrlHandler(onConsole, FALSE);
      CloseHandle(console_stop);
      console_stop = nullptr;
      return err;
    }
    Running r;
    r.name = Widen(d.Name);
    r.program = &p;
    r.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    running = &r;
    SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), serviceMain}, {nullptr, nullptr}};
    Error err;
    if (!StartServiceCtrlDispatcherW(table)) err = win32::LastError("StartServiceCtrlDispatcherW");
    running = nullptr;
    CloseHandle(r.stop);
    return err ? err : r.err;
  }

  Known Query(const std::string& name) override {
    auto o = open(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS);
    if (!o) {
      if (Is(o.error(), ErrNotInstalled)) return {};
      return {.Err = o.error()};
    }
    Result<DWORD> st = stateOf(o->second->h);
    if (!st) return {.Err = st.error()};
    return {.Installed = true, .Running = *st == SERVICE_RUNNING || *st == SERVICE_START_PENDING};
  }

  Result<std::string> Description(const std::string& name) override {
    auto o = open(name, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG);
    if (!o) return Fail(o.error());
    DWORD need = 0;
    QueryServiceConfig2W(o->second->h, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    if (need == 0) return Fail(win32::LastError("QueryServiceConfig2W"));
    std::vector<BYTE> buf(need);
    if (!QueryServiceConfig2W(o->second->h, SERVICE_CONFIG_DESCRIPTION, buf.data(), need, &need))
      return Fail(win32::LastError("QueryServiceConfig2W"));
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    return desc->lpDescription ? win32::Narrow(desc->lpDescription) : std::string();
  }

  Error SetDescription(const std::string& name, const std::string& text) override {
    auto o = open(name, SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG);
    if (!o) return o.error();
    std::wstring w = Widen(text);
    SERVICE_DESCRIPTIONW desc{w.data()};
    if (!ChangeServiceConfig2W(o->second->h, SERVICE_CONFIG_DESCRIPTION, &desc))
      return win32::LastError("ChangeServiceConfig2W");
    return {};
  }

 private:
  static Error stop(const Definition& d) {
    auto o = open(d.Name, SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!o) return o.error();
    SERVICE_STATUS st{};
    if (!ControlService(o->second->h, SERVICE_CONTROL_STOP, &st)) return win32::LastError("ControlService");
    return waitStopped(o->second->h);
  }
};

}  // namespace

ServiceManager& platformManager() {
  static SCM m;
  return m;
}

}  // namespace tarnel::svc
