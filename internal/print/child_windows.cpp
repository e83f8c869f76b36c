/*
 * Runs a child process on Windows and collects its two output streams and its exit code. The child
 * is created suspended, put into a job and tied to the context before it may run; two threads then
 * empty the pipes while the caller waits for its end. Tree is shared with the context's hook,
 * which may fire on another thread, so its mutex and its done flag decide whether a kill may still
 * touch the handles.
 */
#include <windows.h>

#include <memory>
#include <mutex>

#include "internal/base/proc.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/print/child.hpp"

namespace tarnel::print::detail {

namespace {

// One argument as the C runtime's command-line reader takes it back.
void appendArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument must be quoted as well, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes are literal unless a quote follows, so they are held back until the next
    // character is known. Before a quote they are doubled and one more escapes the quote: one
    // backslash and a quote become three and a quote.
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  // Doubled so that the last one does not escape the closing quote.
  line.append(slashes * 2, L'\\');
  line += L'"';
}

struct Tree {
  std::mutex mu;
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  bool done = false;
  bool killed = false;
  void Kill() {
    std::lock_guard lock(mu);
    // Once done is set the handles may be closed, and a late hook must not use them.
    if (done) return;
    // The job holds what the child started: they end together.
    if (job) TerminateJobObject(job, 1);
    if (process) TerminateProcess(process, 1);
    killed = true;
  }
};

// Each pipe has its own thread, since a child blocked on one full pipe would never finish the
// other. The data may be read only after finish has joined the thread.
struct Reader {
  HANDLE pipe = nullptr;
  std::string data;
  static DWORD WINAPI Run(void* p) {
    auto* r = static_cast<Reader*>(p);
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) r->data.append(buf, n);
    return 0;
  }
};

void finish(HANDLE thread) {
  if (!thread) return;
  // Processes the child left behind may hold the pipe open: a moment, then cut.
  if (WaitForSingleObject(thread, 200) == WAIT_TIMEOUT) {
    CancelSynchronousIo(thread);
    WaitForSingleObject(thread, INFINITE);
  }
  CloseHandle(thread);
}

}  // namespace

Result<ChildOutput> runChild(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::filesystem::path> path = proc::LookPath(program);
  if (!path) return Fail(path.error());

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0)) return Fail(win32::LastError("CreatePipe"));
  if (!CreatePipe(&err_r, &err_w, &inherit, 0)) {
    Error e = win32::LastError("CreatePipe");
    CloseHandle(out_r);
    CloseHandle(out_w);
    return Fail(e);
  }
  // The reading ends stay with this process; CreatePipe made them inheritable along with the
  // writing ends.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE in_r = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                            0, nullptr);

  std::wstring line;
  appendArg(line, win32::Widen(program));
  for (const auto& a : args) appendArg(line, win32::Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  auto tree = std::make_shared<Tree>();
  tree->job = CreateJobObjectW(nullptr, nullptr);
  BOOL ok = CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                           &si, &pi);
  // Taken at once, because the CloseHandle calls below may overwrite it.
  DWORD start_error = GetLastError();
  // While this process holds a writing end, the readers never see the end of the stream.
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (in_r != INVALID_HANDLE_VALUE) CloseHandle(in_r);
  if (!ok) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    if (tree->job) CloseHandle(tree->job);
    return Fail(Errorf("fork/exec %s: %w", path->string(), win32::ErrorOf("CreateProcessW", start_error)));
  }
  // Without a job a kill still ends the child itself, but not what it started.
  if (tree->job && !AssignProcessToJobObject(tree->job, pi.hProcess)) {
    CloseHandle(tree->job);
    tree->job = nullptr;
  }
  tree->process = pi.hProcess;
  DoneHook hook = ctx.OnDone([tree] { tree->Kill(); });
  // Only now can the child start others, which then belong to the job too.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  Reader out, err;
  out.pipe = out_r;
  err.pipe = err_r;
  HANDLE out_thread = CreateThread(nullptr, 0, &Reader::Run, &out, 0, nullptr);
  HANDLE err_thread = CreateThread(nullptr, 0, &Reader::Run, &err, 0, nullptr);
  // Needs no time limit of its own: when the context ends, the hook kills the child and this
  // returns.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  {
    std::lock_guard lock(tree->mu);
    tree->done = true;
  }
  hook.Release();
  finish(out_thread);
  finish(err_thread);
  CloseHandle(out_r);
  CloseHandle(err_r);
  {
    std::lock_guard lock(tree->mu);
    CloseHandle(pi.hProcess);
    tree->process = nullptr;
    if (tree->job) CloseHandle(tree->job);
    tree->job = nullptr;
  }
  // With done set, Kill can no longer change this flag. A killed child is reported as the
  // context's error, not as exit code 1.
  if (tree->killed) {
    Error why = ctx.Err();
    if (!why) why = ErrCanceled;
    return Fail(Errorf("%s: %w", program, why));
  }
  ChildOutput result;
  result.exit_code = static_cast<int>(code);
  result.out = std::move(out.data);
  result.err = std::move(err.data);
  return result;
}

}  // namespace tarnel::print::detail
