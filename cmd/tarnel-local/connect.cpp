// `connect`: pairs this computer with a workspace of the Tarnel without a
// running agent, from a pairing code or a morviktarnel://connect link.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace tarnel::cmd {

namespace {

// Turns a pairing code into a stored account: the options or a link give the code and address, the
// address is settled against the built-in one, and the Tarnel trades the code for a token. The
// account goes into the config and the token into the secret store under the account's ID.
// Everything that can be checked locally is checked before the request, so a wrong mode or an
// unreadable config does not cost a pairing attempt. The config is saved last, after the token is
// stored.
struct ConnectOptions {
  std::string code;
  std::string tarnel;
  std::string name;
  std::string mode;
  std::string config_dir;
};

// One limit for both the pairing request and the storing of the token, which share a context.
constexpr auto kPairingTime = std::chrono::seconds(60);

// The Tarnel's refusal of the code itself, when it names one.
const std::string* codeMessage(const Error& err) {
  // Null for an error of another kind, or one with no message for the code field; the caller then
  // reports the whole error. The pointer leads into the error, so it must not be kept longer than
  // the error is.
  const api::Error* e = As<api::Error>(err);
  if (e == nullptr) return nullptr;
  auto it = e->Fields.find("code");
  if (it == e->Fields.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

Error ConnectCmd(const Args& args) {
  ConnectOptions opt;
  flags::FlagSet fs("connect");
  fs.StringVar(opt.code, "code", "", "pairing code shown in the Tarnel (M5RB-T9JD)");
  fs.StringVar(opt.tarnel, "tarnel", config::TarnelURL(config::BuiltInTarnel()),
               "Tarnel base URL (default: this build's Tarnel, or TARNEL_LOCAL_TARNEL)");
  fs.StringVar(opt.name, "name", "", "name for this computer in the Tarnel (default: host name)");
  fs.StringVar(opt.mode, "mode", "session", "session | service");
  fs.StringVar(opt.config_dir, "config-dir", "", "config directory (default: per-user)");
  Result<std::vector<std::string>> rest = fs.Parse(args);
  if (!rest) return rest.error();

  // The link is looked for among the arguments the option parser left over.
  if (auto [text, found] = deeplink::Find(*rest); found) {
    Result<deeplink::Link> link = deeplink::Parse(text);
    if (!link) return link.error();
    if (link->Action != "connect") {
      return Errorf("connect: %q is not a connect link", deeplink::WithoutCode(text));
    }
    // The link speaks for itself: its values replace the options, even empty ones.
    opt.code = link->Code;
    opt.tarnel = link->Tarnel;
  }
  // Checked after the link is applied, so a link with an empty code is refused here too.
  if (opt.code.empty()) return NewError("connect: --code is required (or an morviktarnel://connect link)");

  // From here on only pinned.Address counts; opt.tarnel serves just for the notice. Using the
  // option again would pair with an address that was set aside.
  config::Pinned pinned = config::PinnedTarnel(opt.tarnel, config::BuiltInTarnel());
  if (pinned.Ignored) {
    fmt::print(stderr, "connect: se ignora --tarnel {}; este agente empareja con {}\n", opt.tarnel,
               pinned.Address);
    std::fflush(stderr);
  }
  if (opt.mode != "session" && opt.mode != "service")
    return NewError("connect: --mode must be session or service");
  bool service = opt.mode == "service";

  std::filesystem::path dir = fsutil::FromUtf8(opt.config_dir);
  if (dir.empty()) {
    Result<std::filesystem::path> d = config::Dir();
    if (!d) return d.error();
    dir = *d;
  }
  Result<std::shared_ptr<config::File>> file = config::Load(dir);
  if (!file) return file.error();

  // The name falls back in order: the option, the host name, then a fixed word, so it is never
  // sent empty.
  std::string name = opt.name;
  if (name.empty()) name = sysinfo::Hostname();
  if (name.empty()) name = "Equipo";

  auto [ctx, cancel] = WithTimeout(Background(), kPairingTime);
  api::Client client = api::New(pinned.Address);
  sysinfo::DeviceInfo device = sysinfo::Device((*file)->DeviceUUID(), name, opt.mode);
  Result<api::Pairing> pairing = api::Connect(ctx, client, opt.code, device);
  if (!pairing) {
    cancel();
    // The command table prints this command's errors bare, so the prefix is added here.
    if (const std::string* msg = codeMessage(pairing.error())) return NewError("connect: " + *msg);
    return Errorf("connect: %w", pairing.error());
  }

  // The returned account carries the ID that the token is stored under.
  config::Account account = (*file)->Upsert({.Tarnel = pinned.Address,
                                             .Tenant = pairing->Tenant.UUID,
                                             .TenantName = pairing->Tenant.Name,
                                             .UserID = pairing->User.ID,
                                             .UserName = pairing->User.Name,
                                             .UserEmail = pairing->User.Email,
                                             .DeviceName = pairing->Device.Name});
  std::shared_ptr<config::Secrets> secrets = config::DefaultSecrets(dir, service);
  // A failure here returns before Save, so this run does not write to disk an account whose token
  // was not stored.
  Error stored = secrets->Set(ctx, account.ID, pairing->Token);
  cancel();
  if (stored) return Errorf("connect: the token could not be stored: %w", stored);
  if (Error e = (*file)->Save()) return e;

  fmt::print(stdout, "Conectado: {} · {} ({}) como {}\n", account.DeviceName, account.TenantName,
             pinned.Address, account.UserName);
  std::fflush(stdout);
  return {};
}

}  // namespace tarnel::cmd
