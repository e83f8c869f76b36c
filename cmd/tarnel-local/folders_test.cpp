// `tarnel-local folders` as a child process against the in-process stand-in
// Tarnel, with config.json and the token in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/watch/watch.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The status stays -1 when the child could not be run, so it cannot pass for the 0 or 1 the tests
// expect.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class FoldersCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::tarnel::testing::MakeTempDir("tarnel-folders");
    // The config folder and the folder to watch are siblings: scan is allowed, while dir, which
    // contains cfg, serves as a forbidden example.
    cfg = dir / "cfg";
    scan = dir / "Escaner";
    fs::create_directories(cfg);
    fs::create_directories(scan);
    stub::Seed seed;
    // Each channel's uuid differs from its slug, so a test can tell which of the two was sent.
    seed.Config = {{"channels",
                    {{{"uuid", "c-fact"}, {"name", "Facturas"}, {"slug", "facturas"}},
                     {{"uuid", "c-alb"}, {"name", "Albaranes"}, {"slug", "albaranes"}}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);
  }
  void TearDown() override {
    tarnel.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // config.json with the stand-in's account, and its token unless told not to.
  config::Account pair(bool with_token = true) {
    auto file = config::Load(cfg);
    EXPECT_TRUE(file);
    config::Account a{.Tarnel = tarnel->URL(), .Tenant = tarnel->TenantUUID(), .Active = true};
    // The account returned by Upsert is the one to use from here on: its ID is the key the token
    // is stored under.
    a = (*file)->Upsert(a);
    // Save returns an Error, which is true when something went wrong, hence the EXPECT_FALSE.
    EXPECT_FALSE((*file)->Save());
    if (with_token) {
      // The token goes into a file inside the config folder, where the child finds it without a
      // keyring.
      config::FileSecrets secrets(cfg / "secrets.json", false);
      EXPECT_FALSE(secrets.Set(Background(), a.ID, tarnel->Token()));
    }
    return a;
  }

  // Runs `tarnel-local folders --config-dir <cfg> args...`.
  Ran folders(const std::vector<std::string>& args) {
    // The shell truncates this file on every run, so it holds only the latest command's messages.
    fs::path err_file = dir / "stderr";
    // The shell receives the program as $0 and the arguments as "$@", so blanks and accents in
    // them need no quoting. The redirection keeps standard error apart from the captured output,
    // and exec makes the exit status the command's own.
    std::vector<std::string> argv = {"-c", R"(exec "$0" folders --config-dir "$CFG" "$@" 2>"$ERR_FILE")",
                                     TARNEL_LOCAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = proc::Run(
        Background(),
        {.program = "sh", .args = argv, .env = {{"ERR_FILE", err_file.string()}, {"CFG", cfg.string()}}});
    Ran r;
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return r;
    r.status = out->exit_code;
    r.out = out->output;
    r.err = readAll(err_file);
    return r;
  }

  // The registry is read from disk each time, because the child changes it from another process.
  std::vector<config::LocalFolder> registry() {
    auto file = config::Load(cfg);
    EXPECT_TRUE(file);
    return file ? (*file)->FolderList() : std::vector<config::LocalFolder>{};
  }

  // A config without the key counts as an empty list, so size() and empty() work before the first
  // add.
  nlohmann::json published() { return tarnel->Config().value("watched_folders", nlohmann::json::array()); }

  fs::path dir, cfg, scan;
  std::unique_ptr<stub::Tarnel> tarnel;
};

TEST_F(FoldersCommand, AddListAndRemoveActOnTheTarnelAndConfigJson) {
  pair();
  Ran r = folders({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no watched folders (tarnel-local folders add --channel … PATH)\n");

  // By slug, with a trailing separator: the channel goes by its uuid and the
  // path in its clean absolute form.
  r = folders({"add", "--channel", "facturas", "--after=delete", "-keep", "7", "--settle", "12",
               "--recursive", scan.string() + "/"});
  // The add above mixes the flag forms "--after=delete", "-keep 7" and "--settle 12", and all
  // three must be understood. The test stops here on failure because the lines below use the
  // folder it created.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(published().size(), 1u);
  nlohmann::json f = published()[0];
  std::string uuid = f["uuid"];
  EXPECT_EQ(r.out, "added " + uuid + "  " + scan.string() + " → c-fact\n");
  std::vector<stub::Request> posts = tarnel->Http().RequestsTo("POST", "watched-folders");
  ASSERT_EQ(posts.size(), 1u);
  // The slug "facturas" has become "c-fact", the trailing separator is gone, and the name, which
  // was not given, is the folder's own.
  EXPECT_EQ(nlohmann::json::parse(posts[0].Body), nlohmann::json({{"name", "Escaner"},
                                                                  {"path", scan.string()},
                                                                  {"channel", "c-fact"},
                                                                  {"recursive", true},
                                                                  {"after_send", "delete"},
                                                                  {"keep_days", 7},
                                                                  {"settle_seconds", 12}}));
  // There is one entry, not two: the registration with the uuid took the place of the provisional
  // one.
  EXPECT_EQ(registry(),
            (std::vector<config::LocalFolder>{{.Kind = "watch",
                                               .UUID = uuid,
                                               .Path = config::Canonical(scan.string()),
                                               .AllowDelete = true,
                                               .KeepDays = 7,
                                               .Identity = *watch::FolderIdentity(scan.string())}}));

  r = folders({});
  EXPECT_EQ(r.status, 0) << r.err;
  // "Escaner" has 7 characters and gets 17 blanks to reach 24, then the single blank that
  // separates it from the path.
  EXPECT_EQ(r.out, uuid + "  Escaner                  " + scan.string() +
                       " → c-fact  [delete, keep 7d, settle 12s] active\n");

  // Two uuids remove nothing.
  r = folders({"remove", uuid, uuid});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "folders remove <uuid>\n");
  EXPECT_EQ(published().size(), 1u);

  // A refused removal leaves the registry as it was.
  tarnel->Http().Script("DELETE", "watched-folders/{uuid}",
                        {stub::Response::Json(403, {{"message", "No."}})});
  r = folders({"rm", uuid});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(registry().size(), 1u);
  tarnel->Http().Unhandle("DELETE", "watched-folders/{uuid}");

  r = folders({"rm", uuid});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed " + uuid + "\n");
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(registry().empty());

  // An id the Tarnel does not know (this one, now gone, or a typo) is its answer, not "removed".
  r = folders({"remove", uuid});
  EXPECT_EQ(r.status, 1);
  // Nothing may be printed to standard output on failure, so a script reading it never sees a
  // false "removed".
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarnel: 404 No such watched folder.\n");
}

TEST_F(FoldersCommand, AnAfterOtherThanDeleteIsSentButRegistersWithoutDeleting) {
  pair();
  Ran r = folders(
      {"add", "--channel", "c-alb", "--name", "Escáner de recepción", "--after", "archive", scan.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The word is not checked on this computer: it reaches the Tarnel unchanged, and the Tarnel
  // decides.
  EXPECT_EQ(nlohmann::json::parse(tarnel->Http().RequestsTo("POST", "watched-folders")[0].Body)["after_send"],
            "archive");
  ASSERT_EQ(registry().size(), 1u);
  EXPECT_FALSE(registry()[0].AllowDelete);
  // No --keep was given, so this is the flag's default.
  EXPECT_EQ(registry()[0].KeepDays, 30);
}

TEST_F(FoldersCommand, ARefusedAddLeavesTheRegistryAsItWas) {
  pair();
  tarnel->Http().Script("POST", "watched-folders",
                        {stub::Response::Json(422, {{"message", "The channel is closed."}})});

  // Nothing registered before: nothing registered after.
  Ran r = folders({"add", "--channel", "facturas", scan.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The channel is closed."), std::string::npos) << r.err;
  // The provisional entry had already been saved when the refusal came, so an empty registry shows
  // that it was taken out again on disk.
  EXPECT_TRUE(registry().empty());

  // An earlier registration of the same folder comes back whole.
  config::LocalFolder before{.Kind = "watch",
                             .UUID = "f-old",
                             .Path = config::Canonical(scan.string()),
                             .AllowDelete = true,
                             .KeepDays = 90};
  {
    // The block ends the use of this loaded copy before the child opens the same file.
    auto file = config::Load(cfg);
    ASSERT_TRUE(file);
    (*file)->AllowFolder(before);
    ASSERT_FALSE((*file)->Save());
  }
  // The refused add differs from the earlier entry in each setting: it keeps 3 days instead of 90,
  // does not delete, and would record an identity where there was none. Anything left over from it
  // shows in the comparison below.
  r = folders({"add", "--channel", "facturas", "--after", "move", "--keep", "3", scan.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(registry(), std::vector<config::LocalFolder>{before});
}

TEST_F(FoldersCommand, WrongUseFailsBeforeAskingTheTarnel) {
  pair();
  // A plain file that exists, to be refused with the same message as a path that does not.
  std::ofstream(dir / "note.txt") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These cases must all fail on what this computer knows by itself. The request count after the
  // loops proves it for them and for the forbidden folders.
  const std::vector<Case> cases = {
      {{"bogus"}, "folders: unknown \"bogus\"\n"},
      {{"add", scan.string()}, "folders add --channel <uuid|slug> PATH\n"},
      {{"add", "--channel", "facturas"}, "folders add --channel <uuid|slug> PATH\n"},
      {{"add", "--channel", "facturas", scan.string(), scan.string()},
       "folders add --channel <uuid|slug> PATH\n"},
      {{"add", "--channel", "facturas", (dir / "note.txt").string()},
       (dir / "note.txt").string() + " is not a folder\n"},
      {{"add", "--channel", "facturas", (dir / "missing").string()},
       (dir / "missing").string() + " is not a folder\n"},
      {{"remove"}, "folders remove <uuid>\n"},
  };
  for (const Case& c : cases) {
    Ran r = folders(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Folders whose files must never be sent and moved away: the settings
  // folder (the token and the key that unseals it), one that holds it, a root.
  const std::vector<std::pair<std::string, std::string>> forbidden = {
      {cfg.string(), "is one of this program's own folders"},
      {dir.string(), "holds this program's own folder"},
      {"/", "is the root of a drive"},
  };
  for (const auto& [path, why] : forbidden) {
    Ran r = folders({"add", "--channel", "facturas", path});
    EXPECT_EQ(r.status, 1) << path;
    // Only the reason is matched, because the rest of the message depends on the temporary path.
    EXPECT_NE(r.err.find(why), std::string::npos) << path << ": " << r.err;
  }
  // Not even the config may have been pulled: the folder checks in add come before its first
  // request.
  EXPECT_EQ(tarnel->Http().Requests().size(), 0u);
  EXPECT_TRUE(registry().empty());

  // An unknown channel can only be recognized from the pulled config, so from here on only the
  // POST is counted, not every request. The 2 in the message is the number of seeded channels.
  Ran r = folders({"add", "--channel", "nope", scan.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no channel \"nope\" among the 2 this computer may send into\n");
  EXPECT_EQ(tarnel->Http().Count("POST", "watched-folders"), 0u);
  EXPECT_TRUE(registry().empty());

  r = folders({"add", "--bogus", "x", scan.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus"), std::string::npos) << r.err;
  // A wrong flag also prints the usage, recognized here by the help text of --keep.
  EXPECT_NE(r.err.find("days to keep files in Enviados"), std::string::npos) << r.err;
}

// Two separate failures: first no account at all, then an account whose token is missing. Each
// must name its own remedy, and neither may reach the Tarnel.
TEST_F(FoldersCommand, WithoutPairingOrTokenItSaysSo) {
  Ran r = folders({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "not paired: tarnel-local connect --code … --tarnel …\n");

  config::Account a = pair(false);
  r = folders({});
  EXPECT_EQ(r.status, 1);
  // The cause between the two fixed ends comes from the secret store and is not pinned down.
  EXPECT_TRUE(r.err.starts_with("no token for " + a.ID + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (pair again)\n")) << r.err;
  EXPECT_EQ(tarnel->Http().Requests().size(), 0u);
}

TEST_F(FoldersCommand, ListsLongNamesWholeAndStoppedFoldersWithTheirReason) {
  pair();
  tarnel->SetConfigKey("watched_folders", {{{"uuid", "f-1"},
                                            {"name", "Facturación de proveedores 2026"},
                                            {"path", "/srv/facturas"},
                                            {"channel", "c-fact"},
                                            {"after_send", "move"},
                                            {"keep_days", 30},
                                            {"settle_seconds", 5},
                                            {"is_active", false},
                                            {"blocked_reason", "canal cerrado"}},
                                           {{"uuid", "f-2"},
                                            {"name", "Año"},
                                            {"path", "/srv/a"},
                                            {"channel", "c-alb"},
                                            {"after_send", "delete"},
                                            {"keep_days", 1},
                                            {"settle_seconds", 60},
                                            {"is_active", false}}});
  Ran r = folders({});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first name has 31 characters, so it gets no padding and only the separating blank. "Año"
  // gets 21 blanks plus that one, counted by characters and not by its 4 bytes. The second folder
  // has no reason, so its status ends at "stopped".
  EXPECT_EQ(r.out,
            "f-1  Facturación de proveedores 2026 /srv/facturas → c-fact  [move, keep 30d, settle 5s] "
            "stopped: canal "
            "cerrado\n"
            "f-2  Año                      /srv/a → c-alb  [delete, keep 1d, settle 60s] stopped\n");
}

}  // namespace
}  // namespace tarnel
