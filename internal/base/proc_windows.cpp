/*
 * Starts programs on Windows, either collecting their output or letting them go. Run finds the
 * program with LookPath, builds a quoted command line and an environment block, and creates the
 * child suspended, so that it is in a job and tied to the context before its first instruction.
 * Threads then move the pipe data while the caller waits for the exit, and the shared Child lets
 * the end of the context kill the job. StartDetached uses the same lookup and quoting, but no
 * pipes, job or wait.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/detach.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/win32_windows.hpp"

namespace tarnel::proc {

namespace {

std::wstring wide(std::string_view s) {
  return win32::Widen(s);
}

// A variable of the environment as UTF-8 (getenv would give the ANSI code
// page's bytes), or empty.
std::string environment(const wchar_t* name) {
  // The first call returns the size with the closing null, the second the length without it: for
  // "abc" 4, then 3. The resize drops that extra null.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return win32::Narrow(value);
}

// One argument as the C runtime's command-line reader takes it back.
void appendArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // A plain argument is copied as it is, backslashes included. An empty one has to be quoted, or
  // it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  // Backslashes are only counted until the next character is known, as they are special just
  // before a quote. There they are doubled and one more escapes the quote: a\"b becomes "a\\\"b".
  // Before other characters they are written as they were.
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    if (c == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

bool isFile(const std::filesystem::path& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// p as it stands when it names a file, else p with each of PATHEXT's endings.
std::optional<std::filesystem::path> withExtension(const std::filesystem::path& p) {
  // A file without an extension is not taken as it stands; the endings are tried instead.
  if (p.has_extension() && isFile(p)) return p;
  std::string pathext = environment(L"PATHEXT");
  for (const std::string& ext : strutil::Split(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ";")) {
    if (ext.empty()) continue;
    std::filesystem::path q = p;
    // Appending keeps what is already there, so "tool.v2" is tried as "tool.v2.EXE" and not as
    // "tool.EXE".
    q += wide(ext);
    if (isFile(q)) return q;
  }
  return std::nullopt;
}

// State shared by Run and the context's hook, with mu guarding the handles and flags. Both hold it
// through a shared_ptr, so it stays valid for a hook that outlives the call to Run.
struct Child {
  std::mutex mu;
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  bool done = false;
  bool killed = false;
  void Kill() {
    std::lock_guard lock(mu);
    // Once the process has exited, a late end of the context must neither mark it as killed nor
    // use handles that Run is about to close.
    if (done) return;
    // The job ends what the child started too; a child that could not be put
    // in one is still ended itself.
    if (job) TerminateJobObject(job, 1);
    if (process) TerminateProcess(process, 1);
    killed = true;
  }
};

// Drains one pipe on a thread of its own. A max of 0 means no limit.
struct Reader {
  HANDLE pipe = nullptr;
  size_t max = 0;
  std::mutex mu;
  std::string data;
  static DWORD WINAPI Run(void* p) {
    auto* r = static_cast<Reader*>(p);
    char buf[65536];
    DWORD n = 0;
    // Reading goes on after the limit is reached and only the storing stops; otherwise the child
    // would block on a full pipe. The loop ends when the last write end is closed or the read is
    // cancelled.
    while (::ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard lock(r->mu);
      size_t keep = n;
      // With max 10, 8 bytes held and 5 read, 2 are kept; later reads keep 0.
      if (r->max && r->data.size() + keep > r->max)
        keep = r->max > r->data.size() ? r->max - r->data.size() : 0;
      r->data.append(buf, keep);
    }
    return 0;
  }
};

// Feeds the child's input from its own thread. data is only a view, so the text must outlive the
// thread; Run waits for the thread before it returns.
struct Writer {
  HANDLE pipe = nullptr;
  std::string_view data;
  static DWORD WINAPI Run(void* p) {
    auto* w = static_cast<Writer*>(p);
    while (!w->data.empty()) {
      DWORD chunk = w->data.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(w->data.size());
      DWORD n = 0;
      // A write fails when the child has stopped reading. That just ends the feeding and is not
      // reported as an error.
      if (!WriteFile(w->pipe, w->data.data(), chunk, &n, nullptr)) break;
      w->data.remove_prefix(n);
    }
    // Closing the pipe is what gives the child its end of input. The null tells Run that the
    // handle is already closed.
    CloseHandle(w->pipe);
    w->pipe = nullptr;
    return 0;
  }
};

// Returns "NAME=value" strings, each ended by a null, with one more null after the last. The
// current environment goes in first, so that entries of extra replace it.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  // Names compare without regard to case here.
  std::map<std::wstring, std::wstring> vars;
  // vars is keyed by the upper-case name and names keeps the spelling to write out. "Path" and
  // "PATH" thus share one entry, spelled as it was last given.
  std::map<std::wstring, std::wstring> names;
  auto key = [](std::wstring k) {
    for (auto& c : k) c = static_cast<wchar_t>(std::towupper(c));
    return k;
  };
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring kv(e);
      // Starting at 1 skips a leading "=": for "=C:=C:\x" the split is at 3 and the name is "=C:".
      size_t eq = kv.find(L'=', 1);  // "=C:=C:\x" entries begin with "="
      if (eq == std::wstring::npos) continue;
      std::wstring k = kv.substr(0, eq);
      vars[key(k)] = kv.substr(eq + 1);
      names[key(k)] = k;
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : extra) {
    std::wstring wk = wide(k);
    vars[key(wk)] = wide(v);
    names[key(wk)] = wk;
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += names[k] + L"=" + v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

Result<std::filesystem::path> LookPath(std::string_view name) {
  auto notFound = [&] { return Fail(Errorf("exec: %q: %w", name, ErrNotFound)); };
  if (name.empty()) return notFound();
  std::filesystem::path p(wide(name));
  // A separator or a colon makes the name a path, which is tried as given without searching PATH.
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    if (auto q = withExtension(p)) return *q;
    return notFound();
  }
  for (const std::string& dir : strutil::Split(environment(L"PATH"), ";")) {
    // Joined with an empty entry the name would stay relative, and so be looked for in the current
    // folder.
    if (dir.empty()) continue;
    if (auto q = withExtension(std::filesystem::path(wide(dir)) / p)) return *q;
  }
  return notFound();
}

Result<Output> Run(const Context& ctx, const Command& cmd) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::filesystem::path> prog = LookPath(cmd.program);
  if (!prog) return Fail(prog.error());

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, in_r = nullptr, in_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0)) return Fail(win32::LastError("CreatePipe"));
  // The pipe is created with both ends inheritable, so this process's own end is taken out again.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  if (cmd.separate_stderr) {
    if (!CreatePipe(&err_r, &err_w, &inherit, 0)) {
      Error e = win32::LastError("CreatePipe");
      CloseHandle(out_r);
      CloseHandle(out_w);
      return Fail(e);
    }
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  }
  if (cmd.stdin_text) {
    if (!CreatePipe(&in_r, &in_w, &inherit, 0)) {
      Error e = win32::LastError("CreatePipe");
      CloseHandle(out_r);
      CloseHandle(out_w);
      if (err_r) CloseHandle(err_r);
      if (err_w) CloseHandle(err_w);
      return Fail(e);
    }
    // A child holding the write end of its own input would never see that input end.
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  } else {
    in_r = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                       nullptr);
  }

  std::wstring line;
  // The child sees the program name as the caller wrote it; the file that is started is the
  // resolved path, passed separately.
  appendArg(line, wide(cmd.program));
  for (const auto& a : cmd.args) appendArg(line, wide(a));
  std::wstring env = environmentBlock(cmd.env);
  std::wstring dir = cmd.dir.empty() ? std::wstring() : cmd.dir.wstring();

  STARTUPINFOEXW si{};
  // The size has to be that of the extended structure, which goes with
  // EXTENDED_STARTUPINFO_PRESENT below.
  si.StartupInfo.cb = sizeof si;
  // Hidden: a console child gets no window, a windowed one starts hidden.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in_r;
  si.StartupInfo.hStdOutput = out_w;
  // Without a separate pipe both streams write to the same handle, which keeps their output in the
  // order written.
  si.StartupInfo.hStdError = err_w ? err_w : out_w;
  // The child inherits its three standard handles and nothing else, however
  // many inheritable handles this process holds (the log, sockets).
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in_r, out_w, err_w}) {
    if (h && h != INVALID_HANDLE_VALUE && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);
  }
  SIZE_T attr_size = 0;
  // This call is expected to fail; it only reports how large the buffer must be.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    Error e = win32::LastError("InitializeProcThreadAttributeList");
    CloseHandle(out_r);
    CloseHandle(out_w);
    if (err_r) CloseHandle(err_r);
    if (err_w) CloseHandle(err_w);
    if (in_r && in_r != INVALID_HANDLE_VALUE) CloseHandle(in_r);
    if (in_w) CloseHandle(in_w);
    return Fail(e);
  }
  // The attribute list keeps a pointer to the handles, so inherited must stay alive and unchanged
  // until the list is deleted.
  bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                          inherited.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  auto child = std::make_shared<Child>();
  child->job = CreateJobObjectW(nullptr, nullptr);
  // A list that could not be set fails the start rather than passing every
  // inheritable handle.
  BOOL ok = listed && CreateProcessW(prog->c_str(), line.data(), nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                                         EXTENDED_STARTUPINFO_PRESENT,
                                     env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Taken before the cleanup calls, which may overwrite the last error.
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // While this process held a write end itself, the readers would never reach the end of the pipe.
  CloseHandle(out_w);
  if (err_w) CloseHandle(err_w);
  if (in_r && in_r != INVALID_HANDLE_VALUE) CloseHandle(in_r);
  if (!ok) {
    CloseHandle(out_r);
    if (err_r) CloseHandle(err_r);
    if (in_w) CloseHandle(in_w);
    if (child->job) CloseHandle(child->job);
    return Fail(Errorf("fork/exec %s: %w", prog->string(), win32::ErrorOf("CreateProcessW", start_error)));
  }
  // The job holds what the child starts, so that the end of ctx ends them all.
  if (child->job && !AssignProcessToJobObject(child->job, pi.hProcess)) {
    CloseHandle(child->job);
    child->job = nullptr;
  }
  child->process = pi.hProcess;
  // Bound to ctx before it runs: a context that ends now ends it at once.
  DoneHook hook = ctx.OnDone([child] { child->Kill(); });
  // Only now can the child run and start others, so they begin inside the job when there is one.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  // The pipes are served before the wait below, since a child that fills one would otherwise never
  // exit. The readers and the writer live on this stack, so their threads must end before Run
  // returns.
  Reader reader;
  reader.pipe = out_r;
  reader.max = cmd.max_output;
  HANDLE reader_thread = CreateThread(nullptr, 0, &Reader::Run, &reader, 0, nullptr);
  Reader err_reader;
  err_reader.pipe = err_r;
  err_reader.max = cmd.max_output;
  HANDLE err_thread = err_r ? CreateThread(nullptr, 0, &Reader::Run, &err_reader, 0, nullptr) : nullptr;
  Writer writer;
  HANDLE writer_thread = nullptr;
  if (in_w) {
    writer.pipe = in_w;
    writer.data = *cmd.stdin_text;
    writer_thread = CreateThread(nullptr, 0, &Writer::Run, &writer, 0, nullptr);
  }

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  {
    // From here on Kill does nothing, which allows the handles to be closed further down.
    std::lock_guard lock(child->mu);
    child->done = true;
  }
  hook.Release();
  // What the child wrote is read to its end; processes it left behind may
  // hold the pipe open, so the read is given a moment and then cut.
  for (HANDLE t : {reader_thread, err_thread}) {
    if (t && WaitForSingleObject(t, 200) == WAIT_TIMEOUT) {
      // The blocked ReadFile fails, the reader's loop ends, and what was read so far is kept.
      CancelSynchronousIo(t);
      WaitForSingleObject(t, INFINITE);
    }
  }
  if (writer_thread) {
    if (WaitForSingleObject(writer_thread, 200) == WAIT_TIMEOUT) CancelSynchronousIo(writer_thread);
    WaitForSingleObject(writer_thread, INFINITE);
    CloseHandle(writer_thread);
  }
  if (writer.pipe) CloseHandle(writer.pipe);
  if (reader_thread) CloseHandle(reader_thread);
  if (err_thread) CloseHandle(err_thread);
  CloseHandle(out_r);
  if (err_r) CloseHandle(err_r);
  {
    std::lock_guard lock(child->mu);
    CloseHandle(pi.hProcess);
    child->process = nullptr;
    if (child->job) CloseHandle(child->job);
    child->job = nullptr;
  }

  // A killed child gives an error naming the program and the context's reason; its partial output
  // is dropped.
  if (child->killed) {
    Error why = ctx.Err();
    if (!why) why = ErrCanceled;
    return Fail(Errorf("%s: %w", cmd.program, why));
  }
  Output result;
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  result.exit_code = static_cast<int>(code);
  result.output = std::move(reader.data);
  result.error_output = std::move(err_reader.data);
  return result;
}

Result<int> StartDetached(const DetachedCommand& cmd) {
  Result<std::filesystem::path> prog = LookPath(cmd.program);
  if (!prog) return Fail(prog.error());
  std::wstring line;
  // Unlike in Run, the program sees its resolved path as its first argument.
  appendArg(line, prog->wstring());
  for (const std::string& a : cmd.args) appendArg(line, win32::Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (cmd.hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  // Lets the program outlive a job this process belongs to. The start fails if that job does not
  // permit leaving it.
  if (cmd.breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION pi{};
  // No handle is inherited: the program's standard streams are none.
  if (!CreateProcessW(prog->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return Fail(
        Errorf("fork/exec %s: %w", win32::Narrow(prog->wstring()), win32::LastError("CreateProcessW")));
  // Released at once, never waited for.
  CloseHandle(pi.hThread);
  // Closing the handles does not end the program. The caller gets only its id, which Windows may
  // reuse after it has ended.
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace tarnel::proc
