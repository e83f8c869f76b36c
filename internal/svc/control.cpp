// The administration verbs and the window's view of the service.
#include <fmt/format.h>

#include <cstdio>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/platform/acl.hpp"
#include "internal/platform/process.hpp"
#include "internal/svc/manager.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::svc {

namespace {

// An empty folder stands for the service's default one; Query, Control and defineHere all resolve
// it here, so they agree on the place.
std::filesystem::path folderOr(const std::filesystem::path& folder) {
  return folder.empty() ? Dir() : folder;
}

Result<Definition> defineHere(const std::filesystem::path& folder) {
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  return Define(folderOr(folder), *exe);
}

}  // namespace

// The folder is written into the service's own command line, so the service runs with the folder
// it was defined for, whatever its environment.
Definition Define(const std::filesystem::path& folder, std::filesystem::path program) {
  Definition d;
  d.Program = std::move(program);
  d.Arguments = {"service", "run", "--config-dir", fsutil::ToUtf8(folder)};
  return d;
}

json::Ordered State::ToJson() const {
  json::Ordered j;
  j["supported"] = Supported;
  j["installed"] = Installed;
  j["running"] = Running;
  j["dir"] = Dir;
  // The error and status keys are left out when there is nothing to tell, while stale is written
  // either way.
  if (!Error.empty()) j["error"] = Error;
  if (Status) j["status"] = svcstatus::ToJson(*Status);
  j["stale"] = Stale;
  return j;
}

// A stopped service is not stale, however old its status. A running one is when it is unpaired,
// has never had contact, or had its last contact longer ago than kStaleAfter; exactly kStaleAfter
// still counts as fresh.
bool stale(bool running, const svcstatus::Status& s, SysTime now) {
  if (!running) return false;
  if (!s.Paired || !s.LastContact) return true;
  return now - *s.LastContact > kStaleAfter;
}

std::pair<std::optional<svcstatus::Status>, bool> published(bool running, SysTime now) {
  auto [s, ok] = svcstatus::Read({});
  // With no readable status there is nothing to judge, so even a running service is not reported
  // as stale.
  if (!ok) return {std::nullopt, false};
  // Worked out before s is moved into the result.
  bool is_stale = stale(running, s, now);
  return {std::move(s), is_stale};
}

State Query(const std::filesystem::path& folder) {
  State st;
  st.Dir = fsutil::ToUtf8(folderOr(folder));
  // Only the service's fixed name is asked for, so the folder affects Dir in the answer but not
  // which service is found.
  ServiceManager::Known k = Manager().Query(std::string(kName));
  if (k.Err) {
    // Here the platform has no service manager at all.
    st.Supported = !Is(k.Err, ErrUnsupported);
    st.Error = k.Err.Text();
    return st;
  }
  st.Installed = k.Installed;
  st.Running = k.Running;
  // The status file is read only for an installed service; one left behind by an earlier
  // installation is not shown.
  if (st.Installed) std::tie(st.Status, st.Stale) = published(st.Running, Now());
  return st;
}

Error Control(std::string_view verb, const std::filesystem::path& folder) {
  static constexpr std::string_view kVerbs[] = {"start", "stop", "restart", "status", "install", "uninstall"};
  // Checked before anything else, which is why the code after the last comparison can take the
  // verb to be uninstall.
  if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) == std::end(kVerbs))
    return NewError("service: install | uninstall | start | stop | restart | status");
  Result<Definition> d = defineHere(folder);
  if (!d) return d.error();
  ServiceManager& m = Manager();
  if (verb == "start") {
    Result<RunState> s = m.Status(*d);
    // Starting a running service succeeds without a call to Start. If the state cannot be read,
    // Start is tried all the same and its error is the one returned.
    if (s && *s == RunState::Running) return {};
    return m.Start(*d);
  }
  if (verb == "stop") return m.Stop(*d);
  if (verb == "restart") return m.Restart(*d);
  if (verb == "status") {
    Result<RunState> s = m.Status(*d);
    if (!s) return s.error();
    std::string_view word = *s == RunState::Running   ? "running"
                            : *s == RunState::Stopped ? "stopped"
                                                      : "unknown";
    fmt::print(stdout, "{}\n", word);
    std::fflush(stdout);
    return {};
  }
  if (verb == "install") {
    // The folder is protected before the service is registered, so a failure here leaves nothing
    // installed.
    if (Error e = platform::protectDir(folderOr(folder), platform::kServiceDirSDDL)) return e;
    return m.Install(*d);
  }
  // uninstall
  if (Error e = m.Uninstall(*d)) return e;
  // Reached only once the service is gone; a failed uninstall keeps the published status.
  return svcstatus::Remove({});
}

}  // namespace tarnel::svc
