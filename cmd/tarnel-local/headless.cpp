// The headless form of `run`: the agent alone, logging to standard error
// until an interrupt or the termination signal ends it.
#include <any>
#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/agent/agent.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signals.hpp"
#include "internal/config/config.hpp"
#include "internal/history/job.hpp"
#include "internal/platform/instance_lock.hpp"

namespace tarnel::cmd {

namespace {

constexpr const char* kLockFile = "agent.lock";

struct HeadlessOptions {
  std::string config_dir;
  bool service = false;
  bool debug = false;
};

// An event's payload as one text: records show each field's name beside its value.
std::string payloadText(const std::any& payload) {
  if (!payload.has_value()) return "<nil>";
  if (auto* s = std::any_cast<std::string>(&payload)) return *s;
  if (auto* j = std::any_cast<json::Ordered>(&payload)) return json::DumpCompact(*j);
  if (auto* j = std::any_cast<json::Value>(&payload)) return json::DumpCompact(*j);
  if (auto* job = std::any_cast<history::Job>(&payload)) return json::DumpCompact(job->ToJson());
  return payload.type().name();
}

// A whole upload or job record is kilobytes a file: at INFO a long payload
// is only named by its size, and written out at DEBUG.
constexpr size_t kInlinePayload = 240;

void logEvent(const Logger& log, const std::string& kind, const std::any& payload) {
  std::string text = payloadText(payload);
  if (text.size() <= kInlinePayload) {
    log.Info("event", {{"kind", kind}, {"payload", text}});
    return;
  }
  log.Info("event", {{"kind", kind}, {"payload_bytes", static_cast<int64_t>(text.size())}});
  log.Debug("event payload", {{"kind", kind}, {"payload", text}});
}

}  // namespace

Error HeadlessCmd(const Args& args) {
  HeadlessOptions opt;
  flags::FlagSet fs("run");
  fs.StringVar(opt.config_dir, "config-dir", "", "config directory (default: per-user)");
  fs.BoolVar(opt.service, "service", false, "service mode: token from the config dir, not the keyring");
  fs.BoolVar(opt.debug, "debug", false, "verbose log");
  if (auto parsed = fs.Parse(args); !parsed) return parsed.error();

  std::filesystem::path dir = fsutil::FromUtf8(opt.config_dir);
  if (dir.empty()) {
    Result<std::filesystem::path> d = config::Dir();
    if (!d) return d.error();
    dir = *d;
  }

  Logger log = Logger::Stderr(opt.debug ? Level::Debug : Level::Info);
  StopSignals stop;
  Result<std::unique_ptr<agent::Agent>> made = agent::Agent::New(
      dir,
      {.Service = opt.service,
       .Log = log,
       .OnEvent = [log](const std::string& kind, const std::any& payload) { logEvent(log, kind, payload); }});
  if (!made) return made.error();
  agent::Agent& a = **made;
  // Held until the process ends: a second agent on this folder would double
  // every heartbeat and upload.
  Result<platform::InstanceLock> lock = platform::InstanceLock::Take(dir / kLockFile);
  if (!lock) {
    if (Error err = a.Close()) log.Warn("the local store could not be closed", {{"error", err}});
    if (Is(lock.error(), platform::ErrLockHeld)) {
      return Errorf("another tarnel-local is already running with the config folder %s", fsutil::ToUtf8(dir));
    }
    return lock.error();
  }

  log.Info("tarnel-local running headless", {{"config", fsutil::ToUtf8(dir)}, {"service", opt.service}});
  a.Run(stop.ctx());
  if (Error err = a.Close()) log.Warn("the local store could not be closed", {{"error", err}});
  return {};
}

}  // namespace tarnel::cmd
