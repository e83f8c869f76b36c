// `send`: one file into a channel of the Tarnel from the command line, with
// no running agent, waiting for the Tarnel to finish with it. Also the paired
// client that the one-shot commands share.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cmd/tarnel-local/commands.hpp"
#include "cmd/tarnel-local/paired.hpp"
#include "internal/api/endpoints_intake.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/api/proxy.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::cmd {

namespace {

// Uploads one file to a channel and follows its job until it is final or the wait runs out.
// pairedClient turns a config directory into a client with a session, which SendCmd needs before
// its first request. The config pulled from the Tarnel then gives the channel's UUID and the size
// limit that decides how the file travels. One context of kSendTime covers everything from that
// pull to the last poll, so a longer --wait does not extend it.
constexpr auto kSendTime = std::chrono::minutes(10);
constexpr auto kPollEvery = std::chrono::seconds(2);

// The last element of a path, by either separator.
std::string lastElement(const std::string& path) {
  // "C:\in/a.pdf" gives "a.pdf"; a path that ends in a separator gives an empty name.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::filesystem::path fsPath(const std::string& utf8) {
  // Through char8_t the bytes are taken as UTF-8; a plain char string would be read in the native
  // narrow encoding, which on Windows may be another code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

// Each step needs the one before: the directory locates the config, the config names the active
// account, and the account's ID finds its token. The first failure is returned, and no request is
// sent from here.
Result<PairedClient> pairedClient(const std::string& config_dir) {
  std::filesystem::path dir = fsPath(config_dir);
  if (dir.empty()) {
    Result<std::filesystem::path> d = config::Dir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  Result<std::shared_ptr<config::File>> file = config::Load(dir);
  if (!file) return Fail(file.error());
  std::optional<config::Account> acct = (*file)->Active();
  if (!acct) return Fail(NewError("not paired: tarnel-local connect --code … --tarnel …"));
  std::shared_ptr<config::Secrets> secrets = config::DefaultSecrets(dir, false);
  Result<std::string> token = secrets->Get(Background(), acct->ID);
  if (!token) return Fail(Errorf("no token for %s: %w (pair again)", acct->ID, token.error()));
  // The one-shot commands go where the agent's requests go: through
  // config.json's proxy.
  return PairedClient{.Client = api::New(acct->Tarnel, {api::WithSession(acct->Tenant, *token),
                                                        api::WithProxy((*file)->Proxy())}),
                      .Config = *file,
                      .Account = *acct};
}

Error SendCmd(const Args& args) {
  std::string channel, source, config_dir;
  bool force = false;
  std::chrono::nanoseconds wait{};
  flags::FlagSet fs("send");
  fs.StringVar(channel, "channel", "", "channel uuid or slug (from `doctor`)");
  fs.StringVar(source, "source", "manual", "folder | printer | explorer | clipboard | manual");
  fs.BoolVar(force, "force", false, "resend one the Tarnel rejected or failed");
  fs.StringVar(config_dir, "config-dir", "", "config directory (default: per-user)");
  fs.DurationVar(wait, "wait", std::chrono::seconds(30),
                 "how long to poll for the final status (0 = do not wait)");
  Result<std::vector<std::string>> rest = fs.Parse(args);
  if (!rest) return rest.error();
  if (rest->size() != 1 || channel.empty())
    return NewError("send: --channel and exactly one FILE are required");
  const std::string path = rest->front();

  Result<PairedClient> paired = pairedClient(config_dir);
  if (!paired) return paired.error();
  const api::Client& client = paired->Client;

  auto [ctx, cancel] = WithTimeout(Background(), kSendTime);
  // Declared after cancel, so it is destroyed first and its reference is still good; it releases
  // the context on every return below.
  struct Cancel {
    CancelFunc& c;
    ~Cancel() { c(); }
  } on_exit{cancel};

  Result<api::ConfigPull> pulled = api::FetchConfig(ctx, client, "");
  if (!pulled) return Errorf("send: %w", pulled.error());
  const api::Config cfg = pulled->Config.value_or(api::Config{});

  // Points into cfg.Channels, so cfg must outlive it. The loop does not stop at a match: if
  // several channels fit, the last one is used.
  const api::Channel* found = nullptr;
  for (const api::Channel& c : cfg.Channels) {
    if (c.UUID == channel || c.Slug == channel) found = &c;
  }
  // The upload names its channel by UUID, so a slug that matches a channel without one counts as
  // not found.
  if (found == nullptr || found->UUID.empty()) {
    return Errorf("send: no channel %q among the %d this computer may send into", channel,
                  static_cast<int64_t>(cfg.Channels.size()));
  }

  std::error_code ec;
  // The error_code overload reports a missing or unreadable file as an error value instead of
  // throwing.
  const auto size = std::filesystem::file_size(fsPath(path), ec);
  if (ec) return fsutil::MakePathError("stat", fsPath(path), ec.value());
  Result<crypto::FileDigest> digest = crypto::Sha256File(ctx, fsPath(path));
  if (!digest) return digest.error();

  api::IntakeMeta meta{.Channel = found->UUID,
                       .Source = source,
                       .ClientRef = "cli:" + digest->hex.substr(0, 12),
                       .SHA256 = digest->hex,
                       .Force = force};
  // Only the last element is sent as the name, so the local folders stay out of the request.
  const std::string name = lastElement(path);
  const auto bytes = static_cast<int64_t>(size);
  // A Tarnel that publishes no limit takes every non-empty file in pieces.
  Result<api::IntakeResult> res =
      bytes > cfg.Limits.MaxUploadBytes
          ? api::SendChunked(ctx, client, meta, name, bytes, path)
          : api::Send(ctx, client, meta, name, bytes, [path] { return api::OpenFile(path); });
  if (!res) return Errorf("send: %w", res.error());

  api::Job job = res->Job;
  fmt::print("202 job {} · {} · duplicate_request={}\n", job.UUID, job.Status, res->DuplicateRequest);
  // Flushed before the polling starts, so a reader on a pipe has the job's UUID during the wait.
  std::fflush(stdout);

  if (wait.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // The deadline is checked before each sleep, not after it: with --wait 1s there is still one
    // poll, at about 2 s. A job that is already final is not asked for again.
    while (!job.Final() && std::chrono::steady_clock::now() < until) {
      if (!Sleep(ctx, kPollEvery)) return Errorf("send: %w", ctx.Err());
      Result<api::Job> again = api::GetJob(ctx, client, job.UUID);
      if (!again) return Errorf("send: %w", again.error());
      job = std::move(*again);
    }
  }

  // Reached with or without a final status. A job that failed or is still running is told by this
  // line, not by the returned error, which stays empty.
  fmt::print("{} · {}\n", job.Status, job.Message.value_or(""));
  for (const api::JobStep& s : job.Steps) fmt::print("  {:<10} {:<8} {}\n", s.Step, s.Outcome, s.Detail);
  std::fflush(stdout);
  return {};
}

}  // namespace tarnel::cmd
