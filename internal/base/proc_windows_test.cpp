/*
 * Tests Run and LookPath on Windows with this same binary as the child. child() builds a Command
 * that carries a role in the environment; in the started copy the initializer of kIsChild finds
 * that role and enters childMain, which acts it out and exits before a test can run. The parent
 * then compares output, exit code and errors. Where a grandchild is needed, the "spawn" role
 * starts one and passes its id back through a file.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/proc.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/base/win32_windows.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The children of these tests are this test program itself, started with
// TARNEL_PROC_CHILD naming what it is to do; it does that before the tests
// would start and ends.
constexpr const char* kRole = "TARNEL_PROC_CHILD";

// Writes straight to the handle, so there is no buffer to flush before ExitProcess and "\n" stays
// a single byte.
void put(HANDLE h, std::string_view s) {
  DWORD n = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

fs::path self() {
  wchar_t buf[MAX_PATH * 4];
  // n is the length without the closing null, so the string is cut to exactly the path.
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n));
}

// Each role ends in ExitProcess, which keeps the noreturn promise. A role not known here exits
// with 99, a code no test expects.
[[noreturn]] void childMain(std::string_view role) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (role == "exit3") {
    // Switching streams between the lines shows whether they share one pipe: together they read
    // out, err, again; apart, "err" is missing from the output.
    put(out, "out\n");
    put(err, "err\n");
    put(out, "again\n");
    ExitProcess(3);
  }
  if (role == "args") {
    int argc = 0;
    // The system's own parser takes the raw command line apart, which checks the quoting against
    // an independent reader. The loop skips entry 0, the program itself.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; i++) put(out, "[" + win32::Narrow(argv[i]) + "]");
    ExitProcess(0);
  }
  if (role == "cat") {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) put(out, std::string_view(buf, n));
    ExitProcess(0);
  }
  if (role == "env") {
    const char* a = std::getenv("TARNEL_PROC_NEW");
    const char* b = std::getenv("TARNEL_PROC_KEEP");
    // A dash stands for a variable that is not set, so a missing one shows up in the comparison.
    put(out,
        std::string(a ? a : "-") + " " + (b ? b : "-") + " " + ::tarnel::testing::Utf8(fs::current_path()));
    ExitProcess(0);
  }
  if (role == "handle") {
    // The parent's inheritable event, by its value: valid here only if inherited.
    auto h =
        reinterpret_cast<HANDLE>(std::strtoull(sysenv::Getenv("TARNEL_PROC_HANDLE").c_str(), nullptr, 16));
    DWORD flags = 0;
    // The same number could by chance name another handle in the child, so the object must also be
    // signalled, as the parent's event is from the start.
    bool held = GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    put(out, held ? "inherited" : "not inherited");
    ExitProcess(0);
  }
  if (role == "sleep") {
    ::Sleep(30000);
    ExitProcess(0);
  }
  if (role == "spawn") {
    // A grandchild that holds the output pipe, its id told through a file.
    SetEnvironmentVariableW(L"TARNEL_PROC_CHILD", L"sleep");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The path is quoted because it may hold spaces, and kept in a variable because CreateProcessW
    // may write to the command line.
    std::wstring line = L"\"" + self().wstring() + L"\"";
    if (!CreateProcessW(self().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      ExitProcess(9);
    // Written whole, then renamed, so that the test never reads half a number.
    std::string pidfile = sysenv::Getenv("TARNEL_PROC_PIDFILE");
    // The temporary stream is closed at the end of this statement, so the number is on disk before
    // the rename.
    std::ofstream(::tarnel::testing::PathOf(pidfile + ".tmp")) << pi.dwProcessId;
    MoveFileExW(win32::Widen(pidfile + ".tmp").c_str(), win32::Widen(pidfile).c_str(),
                MOVEFILE_REPLACE_EXISTING);
    put(out, "started\n");
    // Exiting here leaves the grandchild behind with the pipe still open. Without the variable the
    // child waits, so that both are running when the context ends.
    if (std::getenv("TARNEL_PROC_LEAVE")) ExitProcess(0);
    WaitForSingleObject(pi.hProcess, INFINITE);
    ExitProcess(0);
  }
  ExitProcess(99);
}

// A namespace-scope constant set up before main, which is how a child takes its role before the
// test framework starts. kRole is constexpr and thus already usable here. In the parent the
// variable is absent and the value is false.
const bool kIsChild = [] {
  if (const char* role = std::getenv(kRole)) childMain(role);
  return false;
}();

// The role is the first entry of env; tests append further variables and must not replace the
// list, or the child would run the tests itself.
Command child(std::string role, std::vector<std::string> args = {}) {
  Command c;
  c.program = ::tarnel::testing::Utf8(self());
  c.args = std::move(args);
  c.env = {{kRole, std::move(role)}};
  return c;
}

TEST(ProcWindows, CollectsOutputAndExitCode) {
  auto out = proc::Run(Background(), child("exit3"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\nerr\nagain\n");
  EXPECT_EQ(ExitError(*out).Text(), "exit status 3");
}

TEST(ProcWindows, ChildInheritsOnlyItsStandardHandles) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Manual reset and signalled from the start, so a wait on it succeeds at once and does not
  // change it. Being inheritable, it would reach the child if Run passed on every such handle.
  HANDLE ev = CreateEventW(&inherit, TRUE, TRUE, nullptr);
  ASSERT_NE(ev, nullptr);
  Command c = child("handle");
  char text[32];
  // Written as bare hexadecimal digits, which the child reads back with base 16.
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ev)));
  c.env.emplace_back("TARNEL_PROC_HANDLE", text);
  auto out = proc::Run(Background(), c);
  // Closed only after Run has returned, so that the handle was valid here for as long as the child
  // looked for it.
  CloseHandle(ev);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->output, "not inherited");
}

TEST(ProcWindows, StandardErrorReadApart) {
  proc::Command c = child("exit3");
  c.separate_stderr = true;
  auto out = proc::Run(Background(), c);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\nagain\n");
  EXPECT_EQ(out->error_output, "err\n");
}

TEST(ProcWindows, ArgumentsReachTheChildUnchanged) {
  // The values cover the quoting rules: spaces, quotes, and backslashes in the middle, at the end
  // and before a quote. "trail\" needs no quotes, while "trail space\" does and so gets its last
  // backslash doubled. The empty value must come back as "[]".
  std::vector<std::string> args = {"a b",           "\"quoted\"", "back\\slash", "trail\\",
                                   "trail space\\", "",           "ñ ü",         "a\\\"b"};
  auto out = proc::Run(Background(), child("args", args));
  ASSERT_TRUE(out) << out.error().Text();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(out->output, want);
}

TEST(ProcWindows, StdinEnvironmentAndFolder) {
  Command c = child("cat");
  c.stdin_text = "line 1\nline 2";
  auto out = proc::Run(Background(), c);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->output, "line 1\nline 2");
  // A large input is written while the output is read.
  c.stdin_text = std::string(1 << 20, 'x');
  out = proc::Run(Background(), c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output.size(), size_t{1} << 20);
  // Without input the child reads the null device and ends.
  out = proc::Run(Background(), child("cat"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "");
  // c still carries the 1 MiB input. The child can finish only if the output beyond the first 10
  // bytes is read and thrown away.
  c.max_output = 10;
  out = proc::Run(Background(), c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, std::string(10, 'x'));

  // Sets the variable in the process environment as well as in the C runtime's copy; Run builds
  // the child's block from the former.
  _putenv_s("TARNEL_PROC_KEEP", "kept");
  // A working folder whose name is outside the ANSI code page.
  const ::tarnel::testing::TempDir tmp("tarnel-proc-cwd");
  const fs::path dir = tmp / "carpeta ñandú";
  fs::create_directories(dir);
  Command e = child("env");
  e.env.push_back({"tarnel_proc_new", "new"});  // names are case-blind here
  e.dir = dir;
  out = proc::Run(Background(), e);
  ASSERT_TRUE(out) << out.error().Text();
  // The child reports its folder as the system resolves it, so the expected path is made canonical
  // before comparing.
  EXPECT_EQ(out->output, "new kept " + ::tarnel::testing::Utf8(fs::canonical(dir)));
}

bool processGone(DWORD pid) {
  // No process with this id can be opened once it is gone. If one opens, it gets up to five
  // seconds to end, since termination is not immediate.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool gone = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

TEST(ProcWindows, ContextEndKillsChildAndWhatItStarted) {
  const ::tarnel::testing::TempDir tmp("tarnel-proc-kill");
  const fs::path pidfile = tmp / "pid";
  Command c = child("spawn");
  c.env.push_back({"TARNEL_PROC_PIDFILE", ::tarnel::testing::Utf8(pidfile)});
  // The context ends once the grandchild runs, however slowly wine starts it.
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  DWORD pid = 0;
  std::chrono::steady_clock::time_point ended;
  // Polls 1200 times at 50 ms, about the 60 seconds of the timeout. pid stays 0 until the renamed
  // file appears, and is used by the test only after the join.
  std::thread watcher([&, c = cancel] {
    for (int i = 0; i < 1200 && pid == 0; i++) {
      std::this_thread::sleep_for(50ms);
      std::ifstream(pidfile) >> pid;
    }
    // Stored before the cancel, so it is already set when Run returns because of that cancel.
    ended = std::chrono::steady_clock::now();
    c();
  });
  auto out = proc::Run(ctx, c);
  auto took = std::chrono::steady_clock::now() - ended;
  watcher.join();
  ASSERT_FALSE(out);
  // ErrCanceled and not the deadline error shows that the watcher ended the context, so the
  // grandchild was running by then.
  EXPECT_TRUE(Is(out.error(), ErrCanceled)) << out.error().Text();
  EXPECT_LT(took, 10s);
  ASSERT_GT(pid, 0u);
  EXPECT_TRUE(processGone(pid));
}

TEST(ProcWindows, AChildThatEndsIsNotWaitedForThroughWhatItLeftBehind) {
  const ::tarnel::testing::TempDir tmp("tarnel-proc-leave");
  const fs::path pidfile = tmp / "pid";
  Command c = child("spawn");
  c.env.push_back({"TARNEL_PROC_PIDFILE", ::tarnel::testing::Utf8(pidfile)});
  c.env.push_back({"TARNEL_PROC_LEAVE", "1"});
  auto start = std::chrono::steady_clock::now();
  auto out = proc::Run(Background(), c);
  auto took = std::chrono::steady_clock::now() - start;
  DWORD pid = 0;
  std::ifstream(pidfile) >> pid;
  // Left running, as elsewhere: only the end of the context ends it.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  // Not an ASSERT, which would leave the test at once and skip the cleanup that follows.
  EXPECT_NE(h, nullptr);
  if (h) {
    // A wait of zero that times out means the process is still running.
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
  // Checked after the grandchild has been ended, so that a failure here does not leave it running.
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output, "started\n");
  EXPECT_LT(took, 20s);  // the grandchild sleeps for 30
}

TEST(ProcWindows, CancelAndEndedContext) {
  auto [ctx, cancel] = WithCancel(Background());
  // Run blocks this thread, so another one cancels while the child is in its 30 second sleep.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  Command c = child("sleep");
  auto out = proc::Run(ctx, c);
  t.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
  // The message starts with the program as the Command gives it, here the full path set by
  // child().
  EXPECT_EQ(out.error().Text(), ::tarnel::testing::Utf8(self()) + ": context canceled");
  auto again = proc::Run(ctx, child("exit3"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

TEST(ProcWindows, LookPath) {
  auto cmd = LookPath("cmd");
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_TRUE(cmd->is_absolute());
  EXPECT_EQ(cmd->extension(), ".exe");
  // A full path that names a file with an extension comes back unchanged.
  EXPECT_EQ(LookPath(::tarnel::testing::Utf8(self())).value(), self());
  EXPECT_TRUE(Is(LookPath("tarnel-no-such-program").error(), ErrNotFound));
  auto missing = proc::Run(Background(), {.program = "tarnel-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  // A bare name is not taken from the current folder, where anyone who can
  // drop a file would choose the program.
  const ::tarnel::testing::TempDir tmp("tarnel-proc-path");
  const fs::path dir = tmp.path;
  fs::copy_file(self(), dir / "tarnel-planted.exe", fs::copy_options::overwrite_existing);
  fs::path old = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(Is(LookPath("tarnel-planted").error(), ErrNotFound));
  // With a separator in the name the same file is found, so the failure above comes from leaving
  // out the current folder and not from a missing copy.
  EXPECT_TRUE(LookPath(".\\tarnel-planted"));
  // Windows does not remove a folder that is a process's current one, so this comes before tmp
  // goes out of scope.
  fs::current_path(old);

  // PATH is read as the system holds it, in UTF-16, whatever its folders are called.
  fs::path bin = dir / fs::path(win32::Widen("bin-ñandú"));
  fs::create_directories(bin);
  fs::copy_file(self(), bin / "tarnel-in-path.exe");
  wchar_t saved[32767];
  DWORD n = GetEnvironmentVariableW(L"PATH", saved, 32767);
  // The folder that does not exist comes first, so the search also has to go on past an entry
  // without a match.
  SetEnvironmentVariableW(L"PATH", (L"C:\\nowhere;" + bin.wstring() + L";" + std::wstring(saved, n)).c_str());
  auto found = LookPath("tarnel-in-path");
  // PATH is restored before the ASSERT, which would leave the test early and pass the changed
  // value on to later ones.
  SetEnvironmentVariableW(L"PATH", std::wstring(saved, n).c_str());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->wstring(), (bin / "tarnel-in-path.exe").wstring());
}

}  // namespace
}  // namespace tarnel::proc
