// The agent as the machine's service "morvik-tarnel-local": the one
// definition the service manager receives, the service run itself, its
// administration (install, uninstall, start, stop, restart, status), the
// window's view of it, and the elevated runs through which a person's session
// administers it. A pairing code reaches the elevated process in a file,
// never on a command line.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/svcstatus/svcstatus.hpp"

namespace tarnel::svc {

inline constexpr std::string_view kName = "morvik-tarnel-local";
inline constexpr std::string_view kDisplayName = "MORVIK Tarnel Local";
inline constexpr std::string_view kDescription =
    "Agente de MORVIK Tarnel: vigila e instala las impresoras de la oficina, mantiene sus colas de "
    "impresión, imprime lo que manda el Tarnel y se actualiza solo.";
inline constexpr std::string_view kFolderName = "MORVIK Tarnel Local";
// A running service whose last contact is older than this is stale.
inline constexpr auto kStaleAfter = std::chrono::seconds(900);
// Every elevated run, both runs of Install together.
inline constexpr auto kElevationDeadline = std::chrono::minutes(5);

inline const Error ErrPasswordNotGiven = NewError("the administrator password was not given");
inline const Error ErrNoElevation = NewError("administrator rights could not be obtained");
inline const Error ErrUnsupported = NewError("this computer cannot run the agent as a service from here");
inline const Error ErrNoCode = NewError("there is no pairing code to install the service with");
inline const Error ErrNotInstalled = NewError("the service is not installed");
inline const Error ErrAlreadyInstalled = NewError("the service is already installed");

// What the service manager is given for the service.
struct Definition {
  std::string Name{kName};
  std::string DisplayName{kDisplayName};
  std::string Description{kDescription};
  std::filesystem::path Program{};  // the running executable
  std::vector<std::string> Arguments{};
  std::vector<std::string> Dependencies{"Spooler"};
  bool AutoStart = true;  // automatic, not delayed; own process, LocalSystem
  std::chrono::seconds RestartDelay{10};
  std::chrono::seconds ResetAfter{10};
};

// The definition for the service of folder, run from program.
Definition Define(const std::filesystem::path& folder, std::filesystem::path program);

// PROGRAMDATA (C:\ProgramData when empty) joined with "MORVIK Tarnel Local".
std::filesystem::path Dir();

// The window's view of the service.
struct State {
  bool Supported = true;
  bool Installed = false;
  bool Running = false;
  std::string Dir{};
  std::string Error{};
  std::optional<svcstatus::Status> Status{};
  bool Stale = false;

  json::Ordered ToJson() const;
};

// An empty folder means Dir().
State Query(const std::filesystem::path& folder = {});
// One administration verb: install, uninstall, start, stop, restart, status.
Error Control(std::string_view verb, const std::filesystem::path& folder = {});
// The service process: runs the agent of folder until the service is
// stopped (from a console: until an interrupt or the termination signal).
Error RunAsService(const std::filesystem::path& folder, const Logger& log);

// From a person's session, through the UAC prompt.
Error Install(const Context& ctx, std::string_view code, std::string_view name, std::string_view address);
Error control(const Context& ctx, std::string_view verb);
Error RunElevated(const Context& ctx, const std::vector<std::string>& args);

// The code of a code file, which is removed whether it could be read or not.
Result<std::string> ReadCode(const std::filesystem::path& path);

// ---- inside the module, reachable for its tests ----

// A new owner-only file in the temporary folder holding the code.
Result<std::filesystem::path> writeCode(std::string_view code);
// The arguments of the elevated install.
std::vector<std::string> installArgs(const std::filesystem::path& code_file, std::string_view name,
                                     std::string_view address);
// The PowerShell command of an elevated run of exe with args.
std::string elevateCommand(std::string_view exe, const std::vector<std::string>& args);
// The error of an elevated run that did not succeed: run_err is the runner's
// own failure ("exit status 1", the deadline), output what PowerShell said.
Error elevationError(const Error& run_err, std::string_view output);
// The status the service published, and whether a service in that state is
// stale; no status when the file cannot be read.
std::pair<std::optional<svcstatus::Status>, bool> published(bool running, SysTime now);
// Only the running/stale rule of published.
bool stale(bool running, const svcstatus::Status& s, SysTime now);

}  // namespace tarnel::svc
