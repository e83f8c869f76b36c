// No service manager and no Windows Installer here: the updater's seams
// say so, and a detached start is a process in a session of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/detach.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/update/apply.hpp"

namespace tarnel::update {

namespace fs = std::filesystem;

namespace {

// The one error behind the failing methods of NoServiceControl. Since Connect already returns it,
// ApplyMSI without a Control of its own ends there, with "the service manager could not be opened:
// " put before this text.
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
  // A non-zero exit code is a result, not an error: the caller judges it. Errors are an empty
  // program, one that could not be run, and one ended by a signal, which leaves no exit code to
  // hand back.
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

// A path that is already gone counts as removed, since fs::remove sets no error for it. Nothing is
// scheduled here: false means the removal failed.
bool removeOrScheduleDelete(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec;
}

// The breakaway flag has no meaning here and is ignored. The number StartDetached gives back is
// dropped, as nobody waits for the process.
Error startDetached(const fs::path& program, const std::vector<std::string>& args, bool) {
  Result<int> started = proc::StartDetached({.program = program.string(), .args = args});
  if (!started) return started.error();
  return {};
}

Error startRestart(const std::string&) {
  return NewError("restarting onto another program is not supported on this platform");
}

// Looks at the path itself with lstat, so a link is refused whoever owns it or its target. A path
// that cannot be examined is refused too; otherwise the owner must be uid 0.
bool ownedByService(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return false;
  return st.st_uid == 0;
}

}  // namespace tarnel::update
