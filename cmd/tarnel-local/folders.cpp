// `folders`: lists, adds and removes the active account's watched folders
// without the window. A watched folder lives on the Tarnel and in this
// computer's folder registry, and both are changed together: adding registers
// here before asking the Tarnel, removing asks the Tarnel first.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cmd/tarnel-local/commands.hpp"
#include "cmd/tarnel-local/paired.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/flags.hpp"
#include "internal/config/config.hpp"
#include "internal/vetting/vetting.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::cmd {

namespace {

// One deadline covers the whole command: FoldersCmd starts it once, and the config pull and the
// create or delete that follow share what is left of it.
constexpr auto kFoldersTime = std::chrono::seconds(60);
// The same kind is used to look up, write and forget a registry entry, so an entry written by add
// is one that remove can find.
constexpr std::string_view kWatch = "watch";

// In C++20 u8string yields char8_t units, so the bytes are copied one by one into a plain string.
// The result is UTF-8 whatever encoding the platform uses for paths; absolutePath does the
// reverse.
std::string fromPath(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// text followed by blanks up to width characters (code points), never cut.
std::string padRight(const std::string& text, size_t width) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "Año" is 4 bytes
  // but 3 characters, so at width 24 it gets 21 blanks.
  size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  // The comparison also protects the subtraction: both values are unsigned, and a longer text
  // would wrap round to a huge count.
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// A pull that succeeds without carrying a config becomes an empty one, so list sees no folders and
// add sees no channels instead of either having to handle a missing value.
Result<api::Config> pullConfig(const Context& ctx, const api::Client& client) {
  Result<api::ConfigPull> pull = api::FetchConfig(ctx, client, "");
  if (!pull) return Fail(pull.error());
  return pull->Config.value_or(api::Config{});
}

Error list(const Context& ctx, const api::Client& client) {
  Result<api::Config> cfg = pullConfig(ctx, client);
  if (!cfg) return cfg.error();
  if (cfg->WatchedFolders.empty()) {
    PrintOut("no watched folders (tarnel-local folders add --channel … PATH)\n");
    return {};
  }
  for (const api::Folder& f : cfg->WatchedFolders) {
    std::string status = f.IsActive ? "active" : "stopped";
    // The reason may be absent or present but empty, and both leave the status bare. Otherwise it
    // is appended, as in "stopped: canal cerrado".
    if (f.BlockedReason && !f.BlockedReason->empty()) status += ": " + *f.BlockedReason;
    // A name longer than 24 characters is printed whole and pushes the rest of its line to the
    // right.
    PrintOut(fmt::format("{}  {} {} → {}  [{}, keep {}d, settle {}s] {}\n", f.UUID, padRight(f.Name, 24),
                         f.Path, f.Channel, f.AfterSend, f.KeepDays, f.SettleSeconds, status));
  }
  return {};
}

// The folder's path made absolute, without "." or ".." and without a trailing
// separator.
Result<std::filesystem::path> absolutePath(const std::string& given) {
  // With an error code the filesystem call reports failure here instead of throwing, so it can be
  // returned as an Error like the others.
  std::error_code ec;
  std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(std::u8string(given.begin(), given.end())), ec);
  if (ec) return Fail(Errorf("%s: %s", given, ec.message()));
  // This works on the text alone and follows no links: "/srv/a/../b/" becomes "/srv/b/", still
  // with its trailing separator.
  abs = abs.lexically_normal();
  // After a trailing separator the file name is empty, and the parent of "/srv/b/" is "/srv/b". A
  // bare root has no relative part and is kept as it is.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

// Checks that need only this computer run before the config pull, and the channel is resolved
// before anything is registered. The folder is then registered twice: provisionally without a
// uuid, and again once the Tarnel has given it one.
Error add(const Context& ctx, PairedClient& p, const Args& args) {
  std::string channel, name, after;
  int64_t settle = 0, keep = 0;
  bool recursive = false;
  flags::FlagSet fs("folders add");
  fs.StringVar(channel, "channel", "", "channel uuid or slug");
  fs.StringVar(name, "name", "", "name shown in the Tarnel (default: folder name)");
  fs.StringVar(after, "after", "move", "move | delete");
  fs.IntVar(settle, "settle", 30, "seconds unchanged before sending");
  fs.IntVar(keep, "keep", 30, "days to keep files in Enviados");
  fs.BoolVar(recursive, "recursive", false, "include subfolders");
  Result<std::vector<std::string>> rest = fs.Parse(args);
  if (!rest) return rest.error();
  // An empty channel counts as missing, and exactly one path is accepted, so an unquoted path with
  // a blank in it is refused rather than half used.
  if (rest->size() != 1 || channel.empty()) return NewError("folders add --channel <uuid|slug> PATH");

  Result<std::filesystem::path> abs_path = absolutePath(rest->front());
  if (!abs_path) return abs_path.error();
  std::string path = fromPath(*abs_path);
  std::error_code ec;
  // A missing path and a plain file both give false here, and with the error code neither throws,
  // so they share one message.
  if (!std::filesystem::is_directory(*abs_path, ec)) return Errorf("%s is not a folder", path);
  // The check gets the absolute, normalized path, so a relative spelling of one of the program's
  // own folders is judged by where it leads.
  if (Error e = vetting::CheckFolder(path, vetting::OwnFolders(*p.Config))) return e;

  Result<api::Config> cfg = pullConfig(ctx, p.Client);
  if (!cfg) return cfg.error();
  const api::Channel* found = nullptr;
  for (const api::Channel& c : cfg->Channels) {
    // The uuid and the slug are equally good. The pointer refers into cfg, which must outlive its
    // use in the create request below.
    if (c.UUID == channel || c.Slug == channel) found = &c;
  }
  if (found == nullptr) {
    return Errorf("no channel %q among the %d this computer may send into", channel, cfg->Channels.size());
  }

  // absolutePath has dropped any trailing separator, so the last component is the folder's own
  // name: "/srv/Escaner/" gives "Escaner".
  if (name.empty()) name = fromPath(abs_path->filename());
  // Only the exact word "delete" lets this computer delete. Any other text still goes to the
  // Tarnel as given but registers without that permission.
  bool allow_delete = after == "delete";
  config::File& file = *p.Config;

  // A registration this computer already had is put back as it was when the
  // Tarnel refuses, rather than lost with the provisional one.
  std::optional<config::LocalFolder> previous = file.AllowedFolder(kWatch, path);
  // The directory registered: a folder put in its place later is not watched.
  const std::string identity = watch::FolderIdentity(path).value_or("");
  file.AllowFolder({.Kind = std::string(kWatch),
                    .UUID = "",
                    .Path = path,
                    .AllowDelete = allow_delete,
                    .KeepDays = keep,
                    .Identity = identity});
  // Returning here means the Tarnel has not been asked yet, so no folder exists there without an
  // entry on this computer.
  if (Error e = file.Save()) return Errorf("this computer's list of folders could not be saved: %w", e);

  // The channel goes by the uuid found above, even when the person typed its slug.
  Result<api::Folder> created = api::CreateFolder(ctx, p.Client,
                                                  {.Name = name,
                                                   .Path = path,
                                                   .Channel = found->UUID,
                                                   .Recursive = recursive,
                                                   .AfterSend = after,
                                                   .KeepDays = keep,
                                                   .SettleSeconds = settle});
  if (!created) {
    // Forgotten first: putting back an entry that had no identity must not
    // keep the provisional one's.
    file.ForgetFolderPath(kWatch, path);
    // Without an earlier entry the path simply stays forgotten, which is how it was before the
    // command.
    if (previous) file.AllowFolder(*previous);
    // The refusal is the wrapped error, because it is the cause. The failed save is added only as
    // text.
    if (Error e = file.Save()) {
      return Errorf("%w (and this computer's list could not be put back as it was: %s)", created.error(),
                    e.Text());
    }
    return created.error();
  }

  // This replaces the provisional entry for the same path with one that carries the uuid, which
  // remove later needs to find it.
  file.AllowFolder({.Kind = std::string(kWatch),
                    .UUID = created->UUID,
                    .Path = path,
                    .AllowDelete = allow_delete,
                    .KeepDays = keep,
                    .Identity = identity});
  if (Error e = file.Save()) {
    return Errorf("added on the Tarnel, but this computer's list could not be saved: %w", e);
  }
  // The line shows what the Tarnel answered, not what was typed.
  PrintOut(fmt::format("added {}  {} → {}\n", created->UUID, created->Path, created->Channel));
  return {};
}

Error remove(const Context& ctx, PairedClient& p, const Args& args) {
  if (args.size() != 1) return NewError("folders remove <uuid>");
  const std::string& uuid = args.front();
  // A person named this id: one the Tarnel does not know is their mistake,
  // not a folder already gone.
  if (Error e = api::DeleteKnownFolder(ctx, p.Client, uuid)) return e;
  p.Config->ForgetFolder(kWatch, uuid);
  if (Error e = p.Config->Save()) {
    return Errorf("removed on the Tarnel, but this computer's list could not be saved: %w", e);
  }
  PrintOut("removed " + uuid + "\n");
  return {};
}

}  // namespace

// Parsing stops at the first word that is not a flag. In "--config-dir DIR add --channel X PATH"
// this set takes only the config folder, and add parses the rest with its own flags.
Error FoldersCmd(const Args& args) {
  std::string config_dir;
  flags::FlagSet fs("folders");
  fs.StringVar(config_dir, "config-dir", "", "config directory (default: per-user)");
  Result<std::vector<std::string>> rest = fs.Parse(args);
  if (!rest) return rest.error();

  Result<PairedClient> paired = pairedClient(config_dir);
  if (!paired) return paired.error();

  auto [ctx, cancel] = WithTimeout(Background(), kFoldersTime);
  Error err;
  // No words after the flags means list.
  if (rest->empty()) {
    err = list(ctx, paired->Client);
  } else if (Args sub(rest->begin() + 1, rest->end()); rest->front() == "add") {
    // sub is built in the condition above, where rest is known not to be empty, and stays in scope
    // for the remove branch too.
    err = add(ctx, *paired, sub);
  } else if (rest->front() == "remove" || rest->front() == "rm") {
    err = remove(ctx, *paired, sub);
  } else {
    // Each branch stores its error rather than returning it, so that cancel below runs on every
    // path.
    err = Errorf("folders: unknown %q", rest->front());
  }
  cancel();
  return err;
}

}  // namespace tarnel::cmd
