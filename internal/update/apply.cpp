// The updater's application of an installer, the result it leaves for the
// service, and the clean-up at the service's next start.
#include "internal/update/apply.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::update {

namespace fs = std::filesystem;

// The platform's side (apply_windows.cpp, apply_linux.cpp).
bool removeOrScheduleDelete(const fs::path& path);

namespace {

// A file renamed out of the installer's way: path is its installed place, old its temporary name.
struct asideFile {
  fs::path path;
  fs::path old;
};

fs::path utf8Path(std::string_view s) {
  return fsutil::FromUtf8(s);
}

// One application of an installer: install stops the service and leaves it stopped, so
// startService must follow whatever install returned. It keeps references only; the control and
// the runner must outlive it.
class applier {
 public:
  applier(ServiceControl& ctl, InstallerRunner& runner, std::chrono::seconds timeout,
          std::chrono::milliseconds poll)
      : ctl_(ctl), runner_(runner), timeout_(timeout), poll_(poll) {}

  // The executable's folder is worked out before the service is stopped, so a bad configuration
  // fails with nothing changed.
  Error install(const fs::path& installer, const fs::path& log) {
    Result<std::string> line = ctl_.CommandLine();
    if (!line) return Errorf("the service's configuration could not be read: %w", line.error());
    std::string exe = executableOf(*line);
    if (exe.empty()) return Errorf("the service's command line says no executable: %q", *line);
    fs::path dir = utf8Path(exe).parent_path();
    if (Error e = stopService()) return Errorf("the service did not stop: %w", e);
    std::vector<asideFile> aside;
    // No putBack is needed here: setAside undoes its own renames before it returns an error.
    if (Error e = setAside(dir, aside)) return e;
    return runMSI(installer, log, aside);
  }

  Error startService() {
    Result<uint32_t> st = ctl_.State();
    // The installer may have started the service itself. A start under way counts as done and is
    // not waited for; a state that cannot be read falls through to a start request.
    if (st && (*st == kRunning || *st == kStartPending)) return {};
    if (Error e = ctl_.RequestStart()) return e;
    return waitState(kRunning);
  }

 private:
  Error stopService() {
    Result<uint32_t> st = ctl_.State();
    if (!st) return st.error();
    if (*st == kStopped) return {};
    // A stop already under way is only waited for, not requested again.
    if (*st != kStopPending) {
      if (Error e = ctl_.RequestStop()) return e;
    }
    return waitState(kStopped);
  }

  Error waitState(uint32_t want) {
    SteadyTime deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      Result<uint32_t> st = ctl_.State();
      if (!st) return st.error();
      // Checked ahead of the deadline, so the state is read at least once and a change seen on the
      // last poll still counts.
      if (*st == want) return {};
      if (std::chrono::steady_clock::now() >= deadline)
        return Errorf("still in state %d after %s", int64_t(*st), DurationText(timeout_));
      if (!Sleep(Background(), poll_)) return ErrCanceled;
    }
  }

  Error setAside(const fs::path& dir, std::vector<asideFile>& aside) {
    // Read once, so that all files of one run share the same suffix.
    int64_t secs = timeutil::UnixSeconds(Now());
    for (std::string_view name : kSetAside) {
      fs::path p = dir / utf8Path(name);
      std::error_code ec;
      // symlink_status does not follow links, so a link whose target is missing still counts as
      // present and is itself renamed.
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      fs::path old = p;
      // For example, at second 1700000000 the name gains ".old-1700000000"; CleanupOld finds
      // leftovers by the ".old-" part.
      old += utf8Path(fmt::format(".old-{}", secs));
      fs::rename(p, old, ec);
      if (!ec) {
        aside.push_back({p, old});
        continue;
      }
      // The PDF printing program may be held open; the installer copes.
      if (name != kSetAside[0]) continue;
      // Only the first name of kSetAside is required: failing to move it ends the installation
      // before msiexec runs.
      Error err = Errorf("%s could not be set aside: %s", fsutil::ToUtf8(p), ec.message());
      putBack(aside);
      return err;
    }
    return {};
  }

  Error runMSI(const fs::path& installer, const fs::path& log, const std::vector<asideFile>& aside) {
    Result<int> code = runner_.Run(Background(), runMSIArgs(fsutil::ToUtf8(installer), fsutil::ToUtf8(log)));
    // Windows Installer also reports success as 1641 (a restart was started) and 3010 (a restart
    // is needed).
    if (code && (*code == 0 || *code == 1641 || *code == 3010)) {
      // The outcome is not checked: an old copy that remains is tried again by CleanupOld.
      for (const asideFile& a : aside) removeOrScheduleDelete(a.old);
      return {};
    }
    // Reached both when msiexec did not run and when it failed, so the former files return before
    // startService needs them.
    putBack(aside);
    if (!code) return Errorf("msiexec could not run: %w", code.error());
    return Errorf("msiexec ended with code %d: see %s", int64_t(*code), fsutil::ToUtf8(log));
  }

  static void putBack(const std::vector<asideFile>& aside) {
    for (const asideFile& a : aside) {
      std::error_code ec;
      // Only a vacant place gets its old file back; one the installer has filled is left alone.
      if (!fs::exists(fs::symlink_status(a.path, ec))) {
        fs::rename(a.old, a.path, ec);
        if (!ec) continue;
      }
      // The installer left a new file there: the old copy is not needed.
      removeOrScheduleDelete(a.old);
    }
  }

  ServiceControl& ctl_;
  InstallerRunner& runner_;
  const std::chrono::seconds timeout_;
  const std::chrono::milliseconds poll_;
};

}  // namespace

json::Ordered ApplyResult::ToJson() const {
  json::Ordered j = json::Ordered::object();
  j["version"] = Version;
  j["ok"] = OK;
  // An empty error or log is left out of the object instead of being written as "".
  if (!Error.empty()) j["error"] = Error;
  if (!Log.empty()) j["log"] = Log;
  j["at"] = timeutil::FormatRFC3339Nano(At);
  return j;
}

// Stops at the first field that fails, which can leave out half filled, so callers must drop it on
// error. The return type is qualified because the member Error hides the type's name here.
tarnel::Error ApplyResult::FromJson(const json::Value& v, ApplyResult& out) {
  if (!v.is_object()) return json::MakeDecodeError("", "want an object");
  if (tarnel::Error e = json::Get(v, "version", out.Version)) return e;
  if (tarnel::Error e = json::Get(v, "ok", out.OK)) return e;
  if (tarnel::Error e = json::Get(v, "error", out.Error)) return e;
  if (tarnel::Error e = json::Get(v, "log", out.Log)) return e;
  if (tarnel::Error e = json::Get(v, "at", out.At)) return e;
  return {};
}

bool isMSI(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  size_t dot = path.find_last_of('.');
  // The dot must belong to the last path component: in "C:\a.msi\setup" it stands at 4, before the
  // separator at 8, so the answer is false.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  return strutil::EqualFold(path.substr(dot), ".msi");
}

std::vector<std::string> runMSIArgs(std::string_view installer, std::string_view log) {
  // Installs with no interface and no restart, since nobody is there to answer; "/l*v" below asks
  // for a verbose log.
  std::vector<std::string> args = {"/i", std::string(installer), "/qn", "/norestart",
                                   "REBOOT=ReallySuppress"};
  if (!log.empty()) {
    args.emplace_back("/l*v");
    args.emplace_back(log);
  }
  return args;
}

// A quoted line gives the text between the quotes. An unquoted one is cut after the first ".exe",
// which keeps spaces in the path: "C:\My App\a.exe run" gives "C:\My App\a.exe".
std::string executableOf(std::string_view command_line) {
  std::string_view line = strutil::TrimSpace(command_line);
  if (line.starts_with('"')) {
    size_t end = line.find('"', 1);
    // An unclosed quote gives an empty text, which install reports as an error.
    if (end == std::string_view::npos) return "";
    return std::string(line.substr(1, end - 1));
  }
  std::string lower = strutil::ToLower(line);
  size_t at = lower.find(".exe");
  // Without ".exe" the whole line is taken as the path, arguments included.
  if (at == std::string::npos) return std::string(line);
  return std::string(line.substr(0, at + 4));
}

void WriteResult(const fs::path& path, std::string_view version, bool ok, std::string_view error,
                 std::string_view log, SysTime at) {
  ApplyResult r{.Version = std::string(version),
                .OK = ok,
                .Error = std::string(error),
                .Log = std::string(log),
                .At = at};
  // Ignored: the updater's outcome is also its exit status and printed line.
  if (fsutil::MkdirOwnerOnly(path.parent_path())) return;
  if (fsutil::WriteFileAtomic(path, json::Dump(r.ToJson()) + "\n", {.mode = 0600})) return;
}

Error ApplyMSI(const fs::path& installer, std::string_view version, std::string_view service,
               const fs::path& log, const fs::path& result, std::chrono::seconds timeout,
               const ApplyParts& parts) {
  std::string name(service.empty() ? kServiceName : service);
  if (timeout <= std::chrono::seconds::zero()) timeout = kApplyTimeout;
  // Records the outcome and hands the same error back. A second call replaces the result file, so
  // the last outcome is the one kept.
  auto outcome = [&](Error e) {
    if (!result.empty())
      WriteResult(result, version, !e, e ? e.Text() : std::string(), fsutil::ToUtf8(log), Now());
    return e;
  };
  if (!isMSI(fsutil::ToUtf8(installer)))
    return outcome(Errorf("%s is not an .msi", fsutil::ToUtf8(installer)));
  std::error_code ec;
  if (!fs::exists(installer, ec)) {
    // exists gives false with no error code for a file that is simply missing; ENOENT stands in
    // for it.
    return outcome(fsutil::MakePathError("stat", installer, ec ? ec.value() : ENOENT));
  }

  // Filled only when parts brings no control; a control passed in stays the caller's and is not
  // deleted here.
  std::unique_ptr<ServiceControl> own_ctl;
  ServiceControl* ctl = parts.Control;
  if (!ctl) {
    own_ctl = PlatformServiceControl();
    ctl = own_ctl.get();
  }
  std::unique_ptr<InstallerRunner> own_runner;
  InstallerRunner* runner = parts.Installer;
  if (!runner) {
    own_runner = ProgramInstaller();
    runner = own_runner.get();
  }

  if (Error e = ctl->Connect()) {
    ctl->Close();
    return outcome(Errorf("the service manager could not be opened: %w", e));
  }
  if (Error e = ctl->Open(name)) {
    ctl->Close();
    return outcome(Errorf("the service %s could not be opened: %w", name, e));
  }
  applier a(*ctl, *runner, timeout, parts.Poll);
  // The result is written before the service starts, so that the service can find it with
  // TakeResult.
  Error installed = outcome(a.install(installer, log));
  // Runs after a failed installation too, because install may already have stopped the service.
  Error started = a.startService();
  ctl->Close();
  if (!started) return installed;
  Error again = Errorf("the service did not start again: %w", started);
  // Both failures go into one text; only the installation's error is wrapped with %w, the other is
  // added as plain words.
  if (installed) return outcome(Errorf("%w; and %v", installed, again));
  return outcome(again);
}

std::optional<ApplyResult> TakeResult(const fs::path& config_dir) {
  fs::path p = config_dir / "updates" / utf8Path(kResultName);
  Result<std::string> data = fsutil::ReadFile(p, {.refuse_symlink = true, .max_bytes = 1 << 20});
  if (!data) return std::nullopt;
  std::error_code ec;
  // Removed before parsing, so a damaged file is dropped too and does not come back at each start.
  fs::remove(p, ec);  // read once: a file that cannot be removed is read again next start
  Result<json::Value> v = json::Parse(*data);
  if (!v) return std::nullopt;
  ApplyResult r;
  if (ApplyResult::FromJson(*v, r)) return std::nullopt;
  return r;
}

void CleanupOld(const fs::path& exe_dir) {
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const fs::directory_entry& e : fs::directory_iterator(exe_dir, ec)) {
    std::string n = fsutil::ToUtf8(e.path().filename());
    for (std::string_view name : kSetAside) {
      if (n.starts_with(std::string(name) + ".old-")) {
        std::error_code rec;
        // A file still in use stays and is tried again at the next clean-up.
        fs::remove(e.path(), rec);
      }
    }
  }
}

void CleanupHelper(const fs::path& config_dir) {
  std::error_code ec;
  // A helper that is not there is no error for remove, so this can run at every start.
  fs::remove(config_dir / "updates" / utf8Path(kUpdaterName), ec);
}

Duration ServiceFirstCheck(std::mt19937_64* gen) {
  static std::mutex shared_mu;
  static std::mt19937_64 shared{std::random_device{}()};
  // Both ends are included, 0 to 3299999 ms, so with the 300 s below the delay runs from 300 s to
  // 3599.999 s. The spread keeps many machines from checking at the same moment.
  std::uniform_int_distribution<int64_t> part(0, 3300LL * 1000 - 1);
  int64_t ms = 0;
  if (gen) {
    // The caller's generator is used without the lock; a fixed seed makes the delay repeatable.
    ms = part(*gen);
  } else {
    // Drawing a number changes the shared generator's state, so concurrent callers take turns.
    std::lock_guard lock(shared_mu);
    ms = part(shared);
  }
  return std::chrono::seconds(300) + std::chrono::milliseconds(ms);
}

}  // namespace tarnel::update
