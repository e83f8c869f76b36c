// `doctor`: what this computer knows about itself and its pairing, and
// whether the Tarnel answers for the active account. It only reads, and
// every problem it finds becomes a line of its own.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cmd/tarnel-local/commands.hpp"
#include "cmd/tarnel-local/paired.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/api/proxy.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace tarnel::cmd {

namespace {

// Prints a report from the local facts outwards: build and paths, proxy, config, registered
// folders, accounts, token, and last one request to the Tarnel. Each stage needs the one before
// it, so the report stops early, still with success, when the config cannot be read or there is no
// account, no active one or no client for it. The published folders are set against this
// computer's own registry, so a path the Tarnel calls active can still be shown as refused. Output
// is buffered, and each such early end flushes it.
constexpr auto kCheckTime = std::chrono::seconds(20);
// Used for an unregistered path while some account still has its folders to adopt; with none
// pending, the refusal text below is used instead.
constexpr std::string_view kAdoptionText =
    "will be adopted when the agent next pulls that workspace's config";
constexpr std::string_view kRefusedText = "REFUSED: not registered from this computer";

// Settled when the program is built. Every target that is neither Windows nor Apple reports linux.
constexpr std::string_view osName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The architecture this program was built for, which can differ from the machine's: an x86-64
// build run under emulation still says amd64.
constexpr std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

// Adds no line end of its own, so each format must carry its \n, and does not flush. The format is
// checked against its arguments at compile time.
template <typename... A>
void line(fmt::format_string<A...> f, A&&... args) {
  fmt::print(stdout, f, std::forward<A>(args)...);
}

// The status of a published folder's path against this computer's registry.
std::string registryNote(const config::File& cfg, std::string_view kind, const std::string& path) {
  // An empty note means the path is registered for this kind; the same path under the other kind
  // is a separate question.
  if (cfg.AllowedFolder(kind, path)) return "";
  return std::string(cfg.AnyAdoptsFolders() ? kAdoptionText : kRefusedText);
}

// Has no result to return: each outcome, good or bad, is printed, and the caller ends with success
// either way.
void tarnelCheck(api::Client& client, const config::File& cfg) {
  auto [ctx, cancel] = WithTimeout(Background(), kCheckTime);
  auto start = std::chrono::steady_clock::now();
  Result<api::ConfigPull> pull = api::FetchConfig(ctx, client, "");
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  cancel();
  if (!pull) {
    const Error& err = pull.error();
    // The specific kinds come first. The last branch takes whatever remains, timeouts included,
    // and calls it unreachable.
    if (Is(err, api::ErrDisconnected)) {
      line("tarnel        401 — this computer was disconnected; pair again\n");
    } else if (Is(err, api::ErrRefused)) {
      line("tarnel        403 — {}\n", err.Text());
    } else if (As<json::DecodeError>(err)) {
      // The Tarnel answered: what it published is what the agent refuses.
      line("tarnel        CONFIG REFUSED — the agent cannot read the published configuration: {}\n",
           err.Text());
    } else {
      line("tarnel        UNREACHABLE — {}\n", err.Text());
    }
    return;
  }
  // A successful pull can still hold no configuration, and the reference below needs one.
  if (!pull->Config) {
    line("tarnel        UNREACHABLE — the reply held no configuration\n");
    return;
  }
  const api::Config& c = *pull->Config;
  line("tarnel        OK in {} · {} · {} channels · {} folders · paused={} · config {}\n", DurationText(took),
       c.Tenant.Name, c.Channels.size(), c.WatchedFolders.size(), c.Device.Paused ? "true" : "false",
       c.ConfigVersion);
  for (const api::Channel& ch : c.Channels) {
    line("  channel  {} ({}) ext={}\n", ch.Name, ch.UUID, strutil::Join(ch.Accepts.Ext, ","));
  }
  for (const api::Folder& f : c.WatchedFolders) {
    // The status is built up in parts: a stopped folder with the reason "sin licencia" that is not
    // registered here reads "stopped: sin licencia — REFUSED: not registered from this computer".
    std::string status = f.IsActive ? "active" : "stopped";
    if (!f.IsActive && f.BlockedReason && !f.BlockedReason->empty()) status += ": " + *f.BlockedReason;
    if (std::string note = registryNote(cfg, "watch", f.Path); !note.empty()) status += " — " + note;
    line("  folder   {} → {} [{}] {}\n", f.Path, f.Channel, f.AfterSend, status);
  }
  for (const api::OutputFolder& o : c.Outputs) {
    // For outputs only the registry decides: a registered path reads active even if the Tarnel
    // published it as inactive.
    std::string note = registryNote(cfg, "output", o.Path);
    line("  output   {} → {} [{}]\n", o.Name, o.Path, note.empty() ? "active" : note);
  }
}

}  // namespace

// Fails only on bad options or when no config directory can be found; what is found after that is
// told in the report.
Error DoctorCmd(const Args& args) {
  std::string config_dir;
  flags::FlagSet fs("doctor");
  fs.StringVar(config_dir, "config-dir", "", "config directory (default: per-user)");
  Result<std::vector<std::string>> rest = fs.Parse(args);
  if (!rest) return rest.error();

  std::filesystem::path dir = fsutil::FromUtf8(config_dir);
  if (dir.empty()) {
    Result<std::filesystem::path> d = config::Dir();
    if (!d) return d.error();
    dir = *d;
  }

  // These lines are printed before the config is loaded, so they appear even when it cannot be
  // read.
  line("tarnel-local {} {}\n", TARNEL_VERSION, TARNEL_COMMIT);
  line("platform   {}/{} · {} · host {}\n", osName(), archName(), sysinfo::OSVersion(), sysinfo::Hostname());
  line("config     {}\n", fsutil::ToUtf8(dir / "config.json"));
  line("deeplinks  {}\n", fsutil::ToUtf8(deeplink::LogPath()));
  // An empty setting always makes a choice.
  Result<api::ProxyChoice> env_proxy = api::ProxyFor("");
  line("proxy      {}\n", env_proxy ? env_proxy->Description : env_proxy.error().Text());

  Result<std::shared_ptr<config::File>> loaded = config::Load(dir);
  if (!loaded) {
    line("config     ERROR {}\n", loaded.error().Text());
    std::fflush(stdout);
    return {};
  }
  const config::File& cfg = **loaded;
  line("install    {}\n", cfg.DeviceUUID());

  // This second proxy line appears only when config.json has a setting; one made of spaces counts
  // as none.
  if (std::string setting = cfg.Proxy(); !strutil::TrimSpace(setting).empty()) {
    Result<api::ProxyChoice> chosen = api::ProxyFor(setting);
    if (!chosen) {
      line("proxy      BAD — {}\n", chosen.error().Text());
    } else {
      line("proxy      {}\n", chosen->Description);
    }
  }

  std::vector<config::LocalFolder> registry = cfg.FolderList();
  // Asked before the empty registry, because an empty list means nothing while an adoption is
  // pending. Folders already registered are listed in both cases.
  if (cfg.AnyAdoptsFolders()) {
    line("folders    not written down yet — this config was made by an older agent, and the\n");
    line("           first time the new one starts it adopts the folders it already had\n");
  } else if (registry.empty()) {
    line("folders    none registered from this computer\n");
  }
  for (const config::LocalFolder& f : registry) {
    std::string note;
    if (f.Kind == "watch") {
      note = fmt::format(" [keep {}d{}]", f.Keep(), f.AllowDelete ? ", may delete the originals" : "");
    }
    // The kind is padded to six characters, the length of "output", so that the paths line up.
    line("folder     {:<6} {}{}\n", f.Kind, f.Path, note);
  }

  std::vector<config::Account> accounts = cfg.Accounts();
  if (accounts.empty()) {
    line("accounts   none — not paired (tarnel-local connect --code … --tarnel …)\n");
    std::fflush(stdout);
    return {};
  }
  for (const config::Account& a : accounts) {
    line("account  {} {} · {} · {} · since {}\n", a.Active ? "*" : " ", a.Tarnel, a.TenantName, a.UserEmail,
         timeutil::FormatLocal(a.ConnectedAt, "%Y-%m-%d"));
  }
  if (!cfg.Active()) {
    std::fflush(stdout);
    return {};
  }

  Result<PairedClient> paired = pairedClient(fsutil::ToUtf8(dir));
  // Any failure to build the client is shown on the token line, with its own text as the reason.
  if (!paired) {
    line("token      MISSING — {}\n", paired.error().Text());
    std::fflush(stdout);
    return {};
  }
  line("token      present\n");
  // One request: the check reports what the Tarnel says now, without retries.
  paired->Client.MaxAttempts = 1;
  // Flushed before the request, so the report so far can be seen during a wait of up to 20
  // seconds.
  std::fflush(stdout);
  tarnelCheck(paired->Client, cfg);
  std::fflush(stdout);
  return {};
}

}  // namespace tarnel::cmd
