#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/detach.hpp"
#include "internal/base/proc.hpp"

namespace tarnel::proc {

namespace {

// What the helper processes tell the caller through the pipe: the process
// id of the program, or why it could not run.
struct DetachWord {
  enum Kind : int { Pid = 1, ExecErrno = 2, ForkErrno = 3 } kind;
  int value;
};

void tellStarter(int fd, DetachWord w) {
  // One write of a few bytes to a pipe is whole; there is no one to tell of
  // its failure.
  if (::write(fd, &w, sizeof w) < 0) _exit(126);
}

}  // namespace

Result<int> StartDetached(const DetachedCommand& cmd) {
  Result<std::filesystem::path> prog = LookPath(cmd.program);
  if (!prog) return Fail(prog.error());
  std::string prog_text = prog->string();
  std::vector<std::string> all = {cmd.program};
  all.insert(all.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return Fail(Errorf("start %s: pipe: %s", prog_text, std::strerror(errno)));
  // Two forks: the program's parent is gone at once, so the program is
  // nobody's child here and never left a zombie.
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Fail(Errorf("start %s: fork: %s", prog_text, std::strerror(err)));
  }
  if (child == 0) {
    ::close(pipefd[0]);
    ::setsid();
    pid_t grand = ::fork();
    if (grand < 0) {
      tellStarter(pipefd[1], {DetachWord::ForkErrno, errno});
      _exit(1);
    }
    if (grand > 0) {
      tellStarter(pipefd[1], {DetachWord::Pid, grand});
      _exit(0);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // None of this process's descriptors pass to the program (the pipe is
    // closed by the exec itself).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(prog_text.c_str(), argv.data());
    tellStarter(pipefd[1], {DetachWord::ExecErrno, errno});
    _exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Read to the end: the pipe closes when the exec succeeds or the helpers end.
  int pid = -1, exec_err = 0, fork_err = 0;
  for (;;) {
    DetachWord w{};
    ssize_t n = ::read(pipefd[0], &w, sizeof w);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof w)) break;
    if (w.kind == DetachWord::Pid) pid = w.value;
    if (w.kind == DetachWord::ExecErrno) exec_err = w.value;
    if (w.kind == DetachWord::ForkErrno) fork_err = w.value;
  }
  ::close(pipefd[0]);
  if (exec_err) return Fail(Errorf("fork/exec %s: %s", prog_text, std::strerror(exec_err)));
  if (fork_err) return Fail(Errorf("start %s: fork: %s", prog_text, std::strerror(fork_err)));
  if (pid <= 0) return Fail(Errorf("start %s: the program could not be started", prog_text));
  return pid;
}

}  // namespace tarnel::proc
