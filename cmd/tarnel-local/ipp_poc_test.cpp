// Runs `tarnel-local ipp-poc` as a child: its exit statuses, its hint and its
// job lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running child, the read ends of its two pipes and the text gathered so far. start() makes it;
// wait() reaps the process and closes both pipes, so it comes last and is called once, and the
// texts are complete enough to check only after it.
struct Poc {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string out_text, err_text;

  // Reads what is there, waiting up to `wait` for more.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as ready because a pipe whose writer has gone may still hold text. Once it
      // is drained, read returns 0 and nothing is appended.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      // One call takes at most 4096 bytes from each pipe, so callers pump in a loop.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? out_text : err_text).append(buf, static_cast<size_t>(n));
    }
  }
  // Searches all of stdout since the start, so text that arrived earlier also matches. Stderr is
  // gathered along the way, which leaves it ready for failure messages.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out_text.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) pump(50ms);
    return out_text.find(text) != std::string::npos;
  }
  // The exit status once it has ended (-1 when it had to be killed).
  int wait(std::chrono::milliseconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    // WNOHANG gives 0 while the child runs. Pumping between the checks keeps the pipes from
    // filling up, since a child blocked on a full pipe would never end.
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
      }
      pump(20ms);
    }
    // The child may have written just before it ended. Five rounds without waiting take up to 5 ×
    // 4096 = 20480 remaining bytes from each pipe.
    for (int i = 0; i < 5; ++i) pump(0ms);
    ::close(out);
    ::close(err);
    // Death by a signal also gives -1, so a 0 after SIGINT or SIGTERM proves that the program
    // handled the signal and ended by itself.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

Poc start(const std::vector<std::string>& args, const fs::path& cwd, bool thread_at_load = false) {
  int o[2], e[2];
  // The copies that dup2 makes on 1 and 2 lose the close-on-exec flag and survive execve, while
  // the original pipe ends close there.
  EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
  // argv holds pointers into these strings, so the list must be complete before the pointers are
  // taken and must outlive the fork.
  std::vector<std::string> argv_text = {TARNEL_LOCAL_BIN, "ipp-poc"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Made before the fork: the child only execs.
  std::vector<std::string> env_text;
  // These entries go ahead of the inherited ones, so a lookup that takes the first match finds
  // them. The ASan option lifts its demand to be the first library loaded, which a preloaded
  // library would break.
  if (thread_at_load)
    env_text = {std::string("LD_PRELOAD=") + THREAD_AT_LOAD_LIB, "ASAN_OPTIONS=verify_asan_link_order=0"};
  for (char** e = environ; *e; ++e) env_text.push_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    // A failed chdir or execve ends the child with 127, which wait() reports as its status. _exit
    // skips the exit handlers and buffers copied from the test process.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  // With the parent's write ends closed, the pipes reach their end once the child has gone.
  return {pid, o[0], e[0], {}, {}};
}

// sin_port stays 0, so the kernel picks an unused port, which getsockname reads back. The socket
// is closed again so that the child can bind that number.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Appends one IPP attribute: the tag, then name and value, each after a two-byte length, high byte
// first. For "printer-uri", 11 characters, the name length is 00 0B.
void attr(std::string& m, uint8_t tag, const std::string& name, const std::string& value) {
  m.push_back(static_cast<char>(tag));
  m.push_back(static_cast<char>(name.size() >> 8));
  m.push_back(static_cast<char>(name.size()));
  m += name;
  m.push_back(static_cast<char>(value.size() >> 8));
  m.push_back(static_cast<char>(value.size()));
  m += value;
}

// A Print-Job without a document, posted to path; the HTTP status.
int printNothing(int port, const std::string& path) {
  // The length is given because the text contains zero bytes. It holds version 2.0, operation 2
  // (Print-Job), request id 1 and the tag that opens the operation attributes: 2 + 2 + 4 + 1 = 9
  // bytes.
  std::string m("\x02\x00\x00\x02\x00\x00\x00\x01\x01", 9);
  // IPP requires the charset first and the natural language second, so the order of these calls
  // matters.
  attr(m, 0x47, "attributes-charset", "utf-8");
  attr(m, 0x48, "attributes-natural-language", "en");
  attr(m, 0x45, "printer-uri", "ipp://127.0.0.1/ipp/print");
  // Ends the attributes. Document data would follow here; there is none, hence bytes=0 in the job
  // line.
  m.push_back('\x03');
  std::string req = "POST " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\nContent-Length: " +
                    std::to_string(m.size()) + "\r\nConnection: close\r\n\r\n" + m;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  // The request asks for Connection: close, so the loop ends when the server closes its side.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 200 OK" the status starts at offset 9 and has three digits. An answer of 12 bytes
  // or fewer gives -1, as a failed connection does.
  return in.size() > 12 ? std::atoi(in.substr(9, 3).c_str()) : -1;
}

using ::tarnel::testing::TempDir;

TEST(IppPoc, ServesItsQueuesPrintsJobsAndEndsWithZeroOnASignal) {
  TempDir dir;
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Both ways of writing the option add to the same list, in order, after general.
  Poc p = start({"--addr", addr, "--queue", "sales", "-queue=front"}, dir.path);
  ASSERT_TRUE(p.waitFor("Ctrl-C to stop.\n")) << p.err_text;
  EXPECT_EQ(
      p.out_text,
      "Register the queue, then print anything to it:\n\n"
      "  Mac:      lpadmin -p MORVIK_Tarnel_PoC -E -v ipp://" +
          addr +
          "/ipp/print -m everywhere\n"
          "  Windows:  Add-Printer -Name \"MORVIK Tarnel PoC\" -IppURL http://" +
          addr +
          "/ipp/print\n"
          "  Remove:   lpadmin -x MORVIK_Tarnel_PoC   |   Remove-Printer -Name \"MORVIK Tarnel PoC\"\n\n"
          "Ctrl-C to stop.\n");
  // The default spool folder is relative, so it lands in the child's working directory.
  EXPECT_TRUE(fs::is_directory(dir.path / "spool"));

  EXPECT_EQ(printNothing(port, "/ipp/print/front"), 200);
  // The file name joins the job number, padded to three digits, and the queue.
  ASSERT_TRUE(p.waitFor("JOB 1 queue=front declared= sniffed=empty bytes=0 file=./spool/job-001-front.bin\n"))
      << p.out_text;
  EXPECT_EQ(printNothing(port, "/ipp/print/sales"), 200);
  EXPECT_EQ(printNothing(port, "/ipp/print"), 200);
  EXPECT_EQ(printNothing(port, "/ipp/print/other"), 404);
  // Jobs are numbered across queues: front is 1, sales 2, and the bare path goes to general as 3.
  ASSERT_TRUE(p.waitFor("JOB 3 queue=general"));

  ::kill(p.pid, SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.err_text.find(" IPP server listening on http://" + addr +
                            "/ipp/print (queues: [general sales front])"),
            std::string::npos)
      << p.err_text;
  EXPECT_NE(p.err_text.find(" \u2190 Print-Job (id 1, v2.0) on queue \"front\"\n"), std::string::npos)
      << p.err_text;
}

// Also when a library's thread, started as it was loaded, takes the signal.
TEST(IppPoc, EndsWithZeroOnTerminate) {
  // Each round has its own folder and port, so nothing is left over from the round before.
  for (bool thread_at_load : {false, true}) {
    TempDir dir;
    Poc p = start({"--addr", "127.0.0.1:" + std::to_string(freePort()), "--spool", (dir.path / "s").string()},
                  dir.path, thread_at_load);
    ASSERT_TRUE(p.waitFor("Ctrl-C to stop.\n")) << p.err_text;
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(120s), 0) << "thread at load: " << thread_at_load << "\n" << p.err_text;
  }
}

TEST(IppPoc, ATakenPortEndsWithOne) {
  TempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket stays open until the child has ended, which keeps the port taken throughout.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Poc p = start({"--addr", addr}, dir.path);
  EXPECT_EQ(p.wait(), 1);
  ::close(fd);
  // The hint is printed only after a successful start, so stdout must be empty.
  EXPECT_EQ(p.out_text, "");
  EXPECT_NE(p.err_text.find("ipp-poc: listen tcp " + addr + ": bind: address already in use\n"),
            std::string::npos)
      << p.err_text;
}

TEST(IppPoc, OptionsEndWithTwoOrZero) {
  TempDir dir;
  Poc bad = start({"--no-such-option"}, dir.path);
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.err_text.find("flag provided but not defined: -no-such-option"), std::string::npos)
      << bad.err_text;
  // A wrong option also prints the list of options, recognised here by the description of --addr.
  EXPECT_NE(bad.err_text.find("listen address"), std::string::npos);
  // Parsing fails before the server starts, so no spool folder is made.
  EXPECT_FALSE(fs::exists(dir.path / "spool"));
  // A known option without its value is a parse error like an unknown one.
  Poc missing = start({"--addr"}, dir.path);
  EXPECT_EQ(missing.wait(), 2);
  Poc help = start({"-h"}, dir.path);
  EXPECT_EQ(help.wait(), 0);
  // Help goes to stderr too, although the status is 0.
  EXPECT_NE(help.err_text.find("extra dedicated queue slug (repeatable); 'general' always exists"),
            std::string::npos);
}

}  // namespace
