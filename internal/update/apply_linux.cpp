// No service manager and no Windows Installer here: the updater's seams
// say so, and a detached start is a process in a session of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/update/apply.hpp"

namespace tarnel::update {

namespace fs = std::filesystem;

namespace {

inline const Error ErrNoServiceManager = NewError("this platform has no service manager");

class NoServiceControl : public ServiceControl {
 public:
  Error Connect() override { return ErrNoServiceManager; }
  Error Open(const std::string&) override { return ErrNoServiceManager; }
  Result<uint32_t> State() override { return Fail(ErrNoServiceManager); }
  Error RequestStop() override { return ErrNoServiceManager; }
  Error RequestStart() override { return ErrNoServiceManager; }
  Result<std::string> CommandLine() override { return Fail(ErrNoServiceManager); }
  void Close() override {}
};

class Program : public InstallerRunner {
 public:
  explicit Program(fs::path p) : p_(std::move(p)) {}
  Result<int> Run(const Context& ctx, const std::vector<std::string>& args) override {
    if (p_.empty()) return Fail(NewError("this platform has no Windows Installer"));
    Result<proc::Output> out = proc::Run(ctx, {.program = p_.string(), .args = args});
    if (!out) return Fail(out.error());
    if (out->signal != 0) return Fail(proc::ExitError(*out));
    return out->exit_code;
  }

 private:
  fs::path p_;
};

}  // namespace

std::unique_ptr<ServiceControl> PlatformServiceControl() {
  return std::make_unique<NoServiceControl>();
}

std::unique_ptr<InstallerRunner> ProgramInstaller(fs::path program) {
  return std::make_unique<Program>(std::move(program));
}

bool removeOrScheduleDelete(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec;
}

Error startDetached(const fs::path& program, const std::vector<std::string>& args, bool) {
  std::string prog = program.string();
  std::vector<std::string> all = {prog};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return fsutil::MakePathError("pipe", program, errno);
  // Two forks, so that the updater is nobody's child here and is never left
  // a zombie; the pipe brings back an exec failure.
  pid_t child = fork();
  if (child < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return fsutil::MakePathError("fork", program, errno);
  }
  if (child == 0) {
    setsid();
    pid_t grand = fork();
    if (grand != 0) _exit(grand < 0 ? 1 : 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv.data());
    int err = errno;
    if (write(pipefd[1], &err, sizeof err) < 0) _exit(126);
    _exit(127);
  }
  close(pipefd[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(pipefd[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(pipefd[0]);
  if (n == sizeof err) return fsutil::MakePathError("exec", program, err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fsutil::MakePathError("fork", program, EAGAIN);
  return {};
}

Error startRestart(const std::string&) {
  return NewError("restarting onto another program is not supported on this platform");
}

bool ownedByService(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return false;
  return st.st_uid == 0;
}

}  // namespace tarnel::update
