// Installing a verified release over the running program. The service road:
// the service hands the installer to a copy of its own executable (the
// updater), which stops the service, sets the program's files aside, runs
// Windows Installer silently, removes the set-aside files or puts them back,
// starts the service again and leaves the outcome in apply-result.json for
// the service's next start. The window's road: a restart onto the program
// the service installed, for the same installation only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace tarnel::update {

inline constexpr std::string_view kServiceName = "morvik-tarnel-local";
inline constexpr auto kApplyTimeout = std::chrono::seconds(90);
inline constexpr std::string_view kUpdaterName = "tarnel-local-updater.exe";
inline constexpr std::string_view kResultName = "apply-result.json";
// The files set aside beside the service's executable, in this order.
inline constexpr std::string_view kSetAside[] = {"tarnel-local.exe", "SumatraPDF.exe"};

// The outcome of one application.
struct ApplyResult {
  std::string Version{};
  bool OK = false;
  std::string Error{};
  std::string Log{};
  SysTime At{};

  json::Ordered ToJson() const;
  static tarnel::Error FromJson(const json::Value& v, ApplyResult& out);
  bool operator==(const ApplyResult&) const = default;
};

// The service's state numbers as the service manager gives them.
enum ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// The updater's hold on the service manager and the one service.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual Error Connect() = 0;
  virtual Error Open(const std::string& name) = 0;
  virtual Result<uint32_t> State() = 0;
  virtual Error RequestStop() = 0;
  virtual Error RequestStart() = 0;
  // The service's configured command line.
  virtual Result<std::string> CommandLine() = 0;
  // Closes the service's and the manager's handles.
  virtual void Close() = 0;
};
// The platform's: the Service Control Manager, or one that cannot connect.
std::unique_ptr<ServiceControl> PlatformServiceControl();

// Runs Windows Installer with its arguments; the exit code, or an error when
// it could not run at all.
class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  virtual Result<int> Run(const Context& ctx, const std::vector<std::string>& args) = 0;
};
// A program started with a hidden window and waited for; empty program:
// msiexec.exe of the system's folder.
std::unique_ptr<InstallerRunner> ProgramInstaller(std::filesystem::path program = {});

struct ApplyParts {
  ServiceControl* Control = nullptr;     // the platform's when null
  InstallerRunner* Installer = nullptr;  // msiexec when null
  std::chrono::milliseconds Poll{1000};  // between two state queries
};

// The whole application; an empty service means kServiceName, a zero
// time-out kApplyTimeout. Every outcome is written to result (when not empty).
Error ApplyMSI(const std::filesystem::path& installer, std::string_view version, std::string_view service,
               const std::filesystem::path& log, const std::filesystem::path& result,
               std::chrono::seconds timeout, const ApplyParts& parts = {});

// Writes the result atomically (owner-only); its own failure is ignored.
void WriteResult(const std::filesystem::path& path, std::string_view version, bool ok, std::string_view error,
                 std::string_view log, SysTime at);
// The result in the folder's updates\apply-result.json, which is removed once
// read, even when it cannot be decoded.
std::optional<ApplyResult> TakeResult(const std::filesystem::path& config_dir);

// The leftovers of earlier installs.
void CleanupOld(const std::filesystem::path& exe_dir);
void CleanupHelper(const std::filesystem::path& config_dir);

// Between 5 and 60 minutes, drawn from gen (the process's shared generator
// when null).
Duration ServiceFirstCheck(std::mt19937_64* gen = nullptr);

// In the service: copies the executable to the updater and starts it,
// detached, to apply the installer.
Error StartServiceUpdate(const std::filesystem::path& installer, std::string_view version,
                         const std::filesystem::path& config_dir, const Logger& log);
// The updater's arguments.
std::vector<std::string> updaterArgs(const std::filesystem::path& installer, std::string_view version,
                                     const std::filesystem::path& config_dir);

// Whether two paths belong to the same installation.
bool SameInstall(std::string_view a, std::string_view b, bool ignore_case);
std::string installOf(std::string_view path);

// Starts exe once this process has ended; the caller quits right after.
Error Restart(const std::filesystem::path& exe);
// The executable a published status names, when it may be started from
// here: the status file and its folder belong to the service's account, and
// the executable belongs to the installation of own_exe. Empty otherwise.
std::string trustedServiceExe(const std::filesystem::path& status_dir, std::string_view exe,
                              std::string_view own_exe);

// ---- inside the module, reachable for its tests ----

// The executable of a service's command line (quoted, or up to the first
// ".exe", or the whole line).
std::string executableOf(std::string_view command_line);
// The extension test of the installer.
bool isMSI(std::string_view path);
std::vector<std::string> runMSIArgs(std::string_view installer, std::string_view log);
std::string windowsRestartScript(std::string_view exe, uint32_t pid);
// A process that outlives this one: hidden, in a new process group and, when
// asked, out of this process's job; never waited for.
Error startDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    bool breakaway);
// Whether the file (or folder) belongs to the service's account: root here,
// the system or the Administrators on Windows.
bool ownedByService(const std::filesystem::path& path);

}  // namespace tarnel::update
