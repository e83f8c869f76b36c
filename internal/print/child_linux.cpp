#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/base/proc.hpp"
#include "internal/print/child.hpp"

extern char** environ;

namespace tarnel::print::detail {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What the context's hook and the waiting loop share; the hook may outlive
// the call, so it owns its share.
struct Group {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
  bool killed = false;
  void Kill() {
    std::lock_guard lock(mu);
    if (reaped) return;
    // The child leads its own process group: what it started dies with it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  }
};

// Reads what is there; false at the end of the stream.
bool drain(Fd& f, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Result<ChildOutput> runChild(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::filesystem::path> path = proc::LookPath(program);
  if (!path) return Fail(path.error());

  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  Fd out_r{out_fds[0]}, out_w{out_fds[1]};
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  Fd err_r{err_fds[0]}, err_w{err_fds[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto group = std::make_shared<Group>();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("fork/exec %s: %s", path->string(), std::strerror(rc)));
  group->pid = pid;
  out_w.Close();
  err_w.Close();
  DoneHook hook = ctx.OnDone([group] { group->Kill(); });

  for (Fd* f : {&out_r, &err_r}) ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) | O_NONBLOCK);
  ChildOutput result;
  // Both streams are read to their end or to the child's end, whichever
  // comes first: processes the child left behind may hold them open.
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    // With both streams closed the child's end is looked for every few
    // milliseconds, never in a blocking wait: the hook must get the lock.
    ::poll(n > 0 ? fds : nullptr, n, 20);
    if (out_r.fd >= 0 && !drain(out_r, result.out)) out_r.Close();
    if (err_r.fd >= 0 && !drain(err_r, result.err)) err_r.Close();
    std::lock_guard lock(group->mu);
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      group->reaped = true;
      reaped = true;
    }
  }
  if (out_r.fd >= 0) drain(out_r, result.out);
  if (err_r.fd >= 0) drain(err_r, result.err);
  hook.Release();
  {
    std::lock_guard lock(group->mu);
    if (group->killed) {
      Error why = ctx.Err();
      if (!why) why = ErrCanceled;
      return Fail(Errorf("%s: %w", program, why));
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace tarnel::print::detail
