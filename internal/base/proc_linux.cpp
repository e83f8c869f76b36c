#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"

extern char** environ;

namespace tarnel::proc {

namespace {

bool isExecutable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    closeR();
    closeW();
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// What the context's hook and the waiting loop share. The hook may still run
// after Run has returned, so it owns its share.
struct Child {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
  bool killed = false;

  void Kill() {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    // The child leads its own process group: what it started dies with it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  }
  // True once the child has ended; status is its wait status. A blocking
  // wait leaves the child unreaped (and the lock free, so that Kill can act)
  // until it has ended.
  bool TryReap(int& status, bool block) {
    if (block) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(mu);
    if (reaped) return true;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      return true;
    }
    return false;
  }
};

// Keeps SIGPIPE from ending this process while it writes to a child that
// stopped reading; a SIGPIPE raised meanwhile is taken back before the mask
// is restored.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, size_t> index;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (index.count(key)) continue;
    index[key] = env.size();
    env.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) {
    std::string kv = k + "=" + v;
    if (auto it = index.find(k); it != index.end()) {
      env[it->second] = kv;
    } else {
      index[k] = env.size();
      env.push_back(std::move(kv));
    }
  }
  return env;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;  // not an error: unused where the system has no pidfd_open
  return -1;
#endif
}

}  // namespace

Result<std::filesystem::path> LookPath(std::string_view name) {
  auto notFound = [&] { return Fail(Errorf("exec: %q: %w", name, ErrNotFound)); };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (isExecutable(p)) return p;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(Errorf("exec: %q: %s", name, std::strerror(errno)));
    return Fail(Errorf("exec: %q: permission denied", name));
  }
  const char* path_env = std::getenv("PATH");
  for (const std::string& dir : strutil::Split(path_env ? path_env : "", ":")) {
    std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / std::string(name);
    if (isExecutable(p)) return p;
  }
  return notFound();
}

Result<Output> Run(const Context& ctx, const Command& cmd) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::filesystem::path> prog = LookPath(cmd.program);
  if (!prog) return Fail(prog.error());

  Pipe out, err, in;
  if (!out.Open()) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  if (cmd.separate_stderr && !err.Open()) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  if (cmd.stdin_text && !in.Open()) return Fail(Errorf("pipe: %s", std::strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.stdin_text) {
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.separate_stderr ? err.w : out.w, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // The child gets the standard three and nothing else: a descriptor some
  // library opened without close-on-exec (a socket, the log) stays ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string prog_text = prog->string();
  std::vector<std::string> argv_text;
  argv_text.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = childEnvironment(cmd.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto child = std::make_shared<Child>();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog_text.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("fork/exec %s: %s", prog_text, std::strerror(rc)));
  child->pid = pid;
  out.closeW();
  err.closeW();
  in.closeR();

  DoneHook hook = ctx.OnDone([child] { child->Kill(); });

  ::fcntl(out.r, F_SETFL, ::fcntl(out.r, F_GETFL) | O_NONBLOCK);
  if (err.r >= 0) ::fcntl(err.r, F_SETFL, ::fcntl(err.r, F_GETFL) | O_NONBLOCK);
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
  int pidfd = pidfdOpen(pid);

  PipeSignalGuard pipe_guard;
  Output result;
  std::string_view pending_in = cmd.stdin_text ? std::string_view(*cmd.stdin_text) : std::string_view();
  if (in.w >= 0 && pending_in.empty()) in.closeW();
  int status = 0;
  bool exited = false;
  char buf[65536];

  auto readInto = [&](int fd, std::string& into) -> bool {  // false at the end of the output
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        size_t keep = static_cast<size_t>(n);
        if (cmd.max_output && into.size() + keep > cmd.max_output) {
          keep = cmd.max_output > into.size() ? cmd.max_output - into.size() : 0;
        }
        into.append(buf, keep);
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  };

  auto readOut = [&] { return readInto(out.r, result.output); };
  while (true) {
    pollfd fds[4];
    nfds_t nfds = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out.r >= 0) {
      out_i = static_cast<int>(nfds);
      fds[nfds++] = {out.r, POLLIN, 0};
    }
    if (err.r >= 0) {
      err_i = static_cast<int>(nfds);
      fds[nfds++] = {err.r, POLLIN, 0};
    }
    if (in.w >= 0) {
      in_i = static_cast<int>(nfds);
      fds[nfds++] = {in.w, POLLOUT, 0};
    }
    if (pidfd >= 0) {
      pid_i = static_cast<int>(nfds);
      fds[nfds++] = {pidfd, POLLIN, 0};
    }
    // Without a pidfd the child's end is checked every few milliseconds.
    int timeout = pidfd >= 0 ? -1 : 20;
    int n = ::poll(fds, nfds, timeout);
    if (n < 0 && errno != EINTR) break;
    if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!readOut()) out.closeR();
    }
    if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!readInto(err.r, result.error_output)) err.closeR();
    }
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.w, pending_in.data(), pending_in.size());
      if (w > 0) {
        pending_in.remove_prefix(static_cast<size_t>(w));
        if (pending_in.empty()) in.closeW();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EPIPE) pipe_guard.Raised();
        in.closeW();  // the child does not read its input any more
      }
    }
    if (pid_i < 0 || (fds[pid_i].revents & POLLIN)) {
      if (child->TryReap(status, false)) {
        exited = true;
        break;
      }
    }
    if (out.r < 0 && err.r < 0 && pidfd < 0) {
      // The output has ended; the child is about to.
      child->TryReap(status, true);
      exited = true;
      break;
    }
  }
  if (!exited) child->TryReap(status, true);
  // What the child wrote before it ended is still in the pipe. Output of
  // processes it left behind is not waited for.
  if (out.r >= 0) readOut();
  if (err.r >= 0) readInto(err.r, result.error_output);
  if (pidfd >= 0) ::close(pidfd);
  hook.Release();

  {
    std::lock_guard lock(child->mu);
    if (child->killed) {
      Error why = ctx.Err();
      if (!why) why = ErrCanceled;
      return Fail(Errorf("%s: %w", cmd.program, why));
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

}  // namespace tarnel::proc
