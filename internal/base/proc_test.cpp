/*
 * Runs real programs such as sh, cat and printf through proc::Run and checks what comes back, with
 * smaller checks of LookPath and ExitError. A program that can't be found or a context that has
 * ended gives a failed result, while a child that ran gives an Output even when its exit code is
 * not zero or a signal ended it. The tests need a POSIX shell in PATH, and those that look at
 * descriptors or at a killed grandchild read /proc.
 */
#include "internal/base/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/tempdir.hpp"

namespace tarnel::proc {
namespace {

using namespace std::chrono_literals;

// Without separate_stderr both streams share one pipe, so the three echoes arrive in the order
// they were written. Exit code 3 still counts as a completed run; ExitError is what turns it into
// an error.
TEST(Proc, CollectsOutputAndExitCode) {
  auto out = proc::Run(Background(),
                       {.program = "sh", .args = {"-c", "echo out; echo err >&2; echo again; exit 3"}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\nerr\nagain\n");
  EXPECT_EQ(ExitError(*out).Text(), "exit status 3");
  EXPECT_FALSE(out->Success());
}

TEST(Proc, StandardErrorReadApart) {
  // The limit of 4 is exactly the length of "out\n", so "again\n" is dropped. "err\n" fills four
  // bytes of its own and still arrives, so the limit counts for each stream apart.
  auto out = proc::Run(Background(), {.program = "sh",
                                      .args = {"-c", "echo out; echo err >&2; echo again; exit 3"},
                                      .max_output = 4,
                                      .separate_stderr = true});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\n");
  EXPECT_EQ(out->error_output, "err\n");
}

TEST(Proc, ArgumentsReachTheChildUnchanged) {
  // A shell or a split on spaces between Run and the child would change these values. The empty
  // one must survive as an argument too, seen below as "[]".
  std::vector<std::string> args = {"a b", "'quoted'", "$(touch /tmp/never)", "", ";", "ñ"};
  auto out = proc::Run(Background(), {.program = "printf", .args = {"[%s]"}});
  ASSERT_TRUE(out);
  std::vector<std::string> all = {"[%s]"};
  all.insert(all.end(), args.begin(), args.end());
  // printf repeats its format until the arguments run out, so six values give six bracketed
  // groups.
  out = proc::Run(Background(), {.program = "printf", .args = all});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->output, "[a b]['quoted'][$(touch /tmp/never)][][;][ñ]");
  EXPECT_TRUE(ExitError(*out).Ok());
}

TEST(Proc, StdinEnvironmentAndFolder) {
  auto out = proc::Run(Background(), {.program = "cat", .stdin_text = "line 1\nline 2"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "line 1\nline 2");
  // A large input is written while the output is read (no deadlock).
  std::string big(1 << 20, 'x');
  // 1 MiB is more than a pipe holds by default, so cat would block on its output if nobody read
  // before the input was fully written.
  out = proc::Run(Background(), {.program = "cat", .stdin_text = big});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output.size(), big.size());
  // Without input the child reads the null device and ends.
  out = proc::Run(Background(), {.program = "cat"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "");
  setenv("TARNEL_PROC_KEEP", "kept", 1);
  // The env entries are laid over the inherited environment: HOME is replaced, while the variable
  // set above still passes through.
  out = proc::Run(Background(), {.program = "sh",
                                 .args = {"-c", "echo $TARNEL_PROC_NEW $TARNEL_PROC_KEEP $HOME; pwd"},
                                 .env = {{"TARNEL_PROC_NEW", "new"}, {"HOME", "/nowhere"}},
                                 .dir = "/"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "new kept /nowhere\n/\n");
}

TEST(Proc, ChildThatStopsReadingDoesNotKillUs) {
  // "true" exits without reading, so the 4 MiB meet a pipe with no reader. The SIGPIPE this raises
  // would by default end the test process, and the broken write must not turn exit code 0 into a
  // failure.
  std::string big(4 << 20, 'x');
  auto out = proc::Run(Background(), {.program = "true", .stdin_text = big});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->exit_code, 0);
}

TEST(Proc, OutputLimit) {
  auto out =
      proc::Run(Background(), {.program = "sh", .args = {"-c", "yes | head -c 100000"}, .max_output = 10});
  ASSERT_TRUE(out);
  // Ten bytes are five "y\n" pairs; the rest of the 100000 is dropped without making the run fail.
  EXPECT_EQ(out->output, "y\ny\ny\ny\ny\n");
}

TEST(Proc, ChildGetsOnlyTheStandardThreeDescriptors) {
  // Descriptors a library left inheritable: a writable file and a socket.
  const ::tarnel::testing::TempDir tmp("tarnel-proc");
  const std::string path = tmp.Utf8("proc-leak.log");
  // Neither descriptor is opened close-on-exec, so a plain fork and exec would hand both to the
  // child.
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  // The shell lists its own descriptors: "true" keeps it from handing itself to ls.
  for (bool with_input : {false, true}) {
    Command cmd{.program = "sh", .args = {"-c", "ls /proc/$$/fd; true"}, .separate_stderr = true};
    // Standard input is a pipe in one pass and the null device in the other; both must leave just
    // 0, 1 and 2.
    if (with_input) cmd.stdin_text = "x";
    auto out = proc::Run(Background(), cmd);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->output, "0\n1\n2\n") << "with input: " << with_input;
  }
  ::close(file);
  ::close(sock);
}

TEST(Proc, MissingProgram) {
  auto out = proc::Run(Background(), {.program = "tarnel-no-such-program"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrNotFound));
  EXPECT_EQ(out.error().Text(), "exec: \"tarnel-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(proc::Run(Background(), {.program = "/nonexistent/prog"}));
  EXPECT_FALSE(proc::Run(Background(), {.program = ""}));
}

TEST(Proc, SignalledChild) {
  auto out = proc::Run(Background(), {.program = "sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(out);
  // An exit code of -1 marks a child ended by a signal, and the signal field says which one.
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->signal, SIGTERM);
  EXPECT_EQ(ExitError(*out).Text(), "signal: terminated");
}

TEST(Proc, ContextEndKillsChildAndWhatItStarted) {
  const ::tarnel::testing::TempDir tmp("tarnel-proc");
  const std::string pidfile = tmp.Utf8("proc-grandchild.pid");
  // One second is far less than the grandchild's 30, so returning within 10 shows that Run did not
  // wait for the sleep to end.
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; it must die with the group.
  auto out = proc::Run(
      ctx, {.program = "sh", .args = {"-c", "sleep 30 & echo $! > " + pidfile + "; echo started; wait"}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded)) << out.error().Text();
  EXPECT_LT(took, 10s);
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    // A killed grandchild is reparented and reaped by init; until then it is a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    // The file reads like "123 (sleep) S ...", so the third word is the state. A file that can't
    // be read means the process is gone. The loop allows 100 rounds of 20 ms, about two seconds.
    gone = !(stat >> a >> b >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  cancel();
}

TEST(Proc, CancelAndEndedContext) {
  auto [ctx, cancel] = WithCancel(Background());
  // Run blocks the calling thread, so the cancel has to come from another one.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto out = proc::Run(ctx, {.program = "sleep", .args = {"30"}});
  t.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
  EXPECT_EQ(out.error().Text(), "sleep: context canceled");
  // A context that has already ended starts nothing.
  auto again = proc::Run(ctx, {.program = "true"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

TEST(Proc, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  // A name with a slash comes back as given, with no search of PATH.
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");
  EXPECT_TRUE(Is(LookPath("tarnel-no-such-program").error(), ErrNotFound));
}

}  // namespace
}  // namespace tarnel::proc
