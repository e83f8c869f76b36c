// `doctor` as a child process against the stand-in Tarnel, with a real
// config.json and secrets file in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "internal/api/proxy_testing.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/platform/credstore_testing.hpp"
#include "tests/support/tarnel/server.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::cmd {
namespace {

namespace fs = std::filesystem;

class DoctorTest : public ::testing::Test {
 protected:
  // New for each test and used both as the config directory and as the child's LOCALAPPDATA.
  fs::path dir;

  void SetUp() override {
    // The child's secret store reaches a keyring of the test's own when there
    // is one; the token itself is kept in secrets.json.
    (void)platform::testing::KeyringSession::Get();
    dir = ::tarnel::testing::MakeTempDir("tarnel-doctor");
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a leftover file cannot fail a test here.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Each call gives a separate object read from disk; changes made through one and not saved are
  // unknown to the next.
  std::shared_ptr<config::File> cfg() {
    auto f = config::Load(dir);
    EXPECT_TRUE(f);
    return *f;
  }
  config::Account pair(const std::string& tarnel, const std::string& tenant) {
    // Works on its own load of the config, so a test that registered folders must save them first
    // or they are missing from what is written here.
    auto f = cfg();
    config::Account a = f->Upsert({.Tarnel = tarnel,
                                   .Tenant = tenant,
                                   .TenantName = "Oficina Central",
                                   .UserEmail = "ana@example.test"});
    // An Error is true when something failed, so EXPECT_FALSE means that the save succeeded.
    EXPECT_FALSE(f->Save());
    return a;
  }
  // Changes config.json as another program (or an older agent) left it.
  void editFile(const std::function<void(nlohmann::json&)>& fn) {
    // With no file yet, the edit starts from an empty object.
    nlohmann::json j = nlohmann::json::parse(fsutil::ReadFile(dir / "config.json").value_or("{}"));
    fn(j);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child reads it.
    std::ofstream(dir / "config.json", std::ios::trunc) << j.dump(2);
  }
  // The ID must be that of the account pair() returned, as the child looks the token up by it.
  // Storing again under the same ID replaces the token.
  void storeToken(const std::string& id, const std::string& token) {
    config::FileSecrets file(dir / "secrets.json", false);
    ASSERT_FALSE(file.Set(Background(), id, token));
  }

  // The lines doctor wrote; its status must be 0.
  std::vector<std::string> doctor(std::vector<std::string> extra_env = {}) {
    // The proxy variables are emptied in both spellings, so that the settings of the machine
    // running the tests cannot change the proxy line or the route of the request.
    std::vector<std::pair<std::string, std::string>> env = {{"HTTPS_PROXY", ""},
                                                            {"https_proxy", ""},
                                                            {"HTTP_PROXY", ""},
                                                            {"http_proxy", ""},
                                                            {"NO_PROXY", ""},
                                                            {"no_proxy", ""},
                                                            {"LOCALAPPDATA", dir.string()}};
    for (size_t i = 0; i + 1 < extra_env.size(); i += 2) env.emplace_back(extra_env[i], extra_env[i + 1]);
    // Longer than the 20 seconds doctor allows its own request, so a slow Tarnel ends in doctor's
    // line and not in a killed child.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    Result<proc::Output> out = proc::Run(
        ctx, {.program = TARNEL_LOCAL_BIN, .args = {"doctor", "--config-dir", dir.string()}, .env = env});
    cancel();
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->output;
    // The final line end is trimmed first; otherwise the split would give an empty last line and
    // throw off the counts.
    std::vector<std::string> lines = strutil::Split(strutil::TrimRight(out->output, "\n"), "\n");
    return lines;
  }
};

void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& patterns) {
  std::string all;
  for (const auto& l : got) all += l + "\n";
  // A different count ends the comparison here, which keeps patterns[i] in range below. The whole
  // output is shown, since one extra line shifts all that follow.
  ASSERT_EQ(got.size(), patterns.size()) << all;
  for (size_t i = 0; i < got.size(); ++i) {
    // The pattern must match the entire line, so free text needs its own .* and literal text its
    // escapes.
    EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << "line " << i << ": " << got[i] << "\n"
                                                                   << "want: " << patterns[i] << "\n"
                                                                   << all;
  }
}

std::string esc(const std::string& s) {
  // Puts a backslash before each character that has a meaning in a pattern: config.json becomes
  // config\.json. In the replacement, $& stands for the matched character.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

const std::string kHead = "tarnel-local " TARNEL_VERSION " \\S+";
// Fits only builds that report linux as their platform.
const std::string kPlatform = "platform   linux/\\w+ · .* · host .*";
// The first proxy line, which doctor prints for an empty setting before it reads the config; a
// setting in config.json adds a second line and leaves this one as it is.
const std::string kNoSystemProxy =
    "proxy      environment; the system's could not be used: registry: this platform has no registry";

TEST_F(DoctorTest, NeverPaired) {
  // Saved first, so that the install ID read on the next line is the one the child finds on disk.
  ASSERT_FALSE(cfg()->Save());
  std::string uuid = cfg()->DeviceUUID();
  expectLines(doctor(), {kHead, kPlatform, "config     " + esc((dir / "config.json").string()),
                         "deeplinks  .*deeplink\\.log", kNoSystemProxy, "install    " + esc(uuid),
                         "folders    none registered from this computer",
                         "accounts   none — not paired \\(tarnel-local connect --code … --tarnel …\\)"});
}

TEST_F(DoctorTest, AnUnreadableConfigStopsAfterItsLine) {
  std::ofstream(dir / "config.json") << "{ not json";
  std::vector<std::string> lines = doctor();
  // Five lines come before the config is loaded: version, platform, config path, deeplinks and
  // proxy. The error is the sixth, at index 5, and nothing follows it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[5].starts_with("config     ERROR ")) << lines[5];
}

TEST_F(DoctorTest, RegistryAndProxyLinesAndNoActiveAccount) {
  auto f = cfg();
  f->AllowFolder({.Kind = "watch", .Path = "/srv/escaner", .AllowDelete = true, .KeepDays = 7});
  // No KeepDays is given here, and the report is expected to show 30 days.
  f->AllowFolder({.Kind = "watch", .Path = "/srv/otro"});
  f->AllowFolder({.Kind = "output", .Path = "/srv/salida"});
  // Must come before pair(), which loads the config again and saves its own copy.
  ASSERT_FALSE(f->Save());
  pair("https://tarnel.example", "t-1");
  editFile([](nlohmann::json& j) {
    j["proxy"] = "-";
    // With no account active the report ends at the account lines: no token line and no request.
    // The mark before the address is then a space, hence the four spaces expected after "account".
    for (auto& a : j["accounts"]) a["active"] = false;
  });
  expectLines(doctor(), {kHead, kPlatform, "config     .*", "deeplinks  .*", kNoSystemProxy, "install    .*",
                         "proxy      none \\(proxy: \"-\" in config\\.json\\)",
                         "folder     watch  /srv/escaner \\[keep 7d, may delete the originals\\]",
                         "folder     watch  /srv/otro \\[keep 30d\\]", "folder     output /srv/salida",
                         "account    https://tarnel\\.example · Oficina Central · ana@example\\.test · since "
                         "\\d{4}-\\d{2}-\\d{2}"});
}

TEST_F(DoctorTest, ABadProxyAndAMissingToken) {
  config::Account a = pair("https://tarnel.example", "t-1");
  editFile([](nlohmann::json& j) {
    j["proxy"] = "http://";
    // Marks the account as one whose folders are still to be adopted, which brings the two "not
    // written down yet" lines in place of "none registered". No token is stored, so the report
    // ends at the token line.
    for (auto& acc : j["accounts"]) acc["folders_adopted"] = false;
  });
  std::vector<std::string> lines = doctor();
  expectLines(lines,
              {kHead, kPlatform, "config     .*", "deeplinks  .*", kNoSystemProxy, "install    .*",
               "proxy      BAD — proxy: «http://» is not an address like http://proxy\\.local:8080",
               "folders    not written down yet — this config was made by an older agent, and the",
               "           first time the new one starts it adopts the folders it already had",
               "account  \\* https://tarnel\\.example · Oficina Central · ana@example\\.test · since .*",
               "token      MISSING — no token for " + esc(a.ID) + ": .* \\(pair again\\)"});
}

TEST_F(DoctorTest, TheTarnelsAnswers) {
  stub::Seed seed;
  // One case of each kind: a channel with extensions and one without, a registered folder that is
  // active and an unregistered one that is blocked, and two outputs whose published state is the
  // opposite of what this computer's registry says.
  seed.Config = {
      {"channels",
       {{{"uuid", "c-1"}, {"name", "Facturas"}, {"slug", "facturas"}, {"accepts", {{"ext", {"pdf", "xml"}}}}},
        {{"uuid", "c-2"}, {"name", "Otros"}, {"slug", "otros"}}}},
      {"watched_folders",
       {{{"uuid", "f-1"},
         {"name", "Escáner"},
         {"path", "/srv/escaner"},
         {"channel", "c-1"},
         {"after_send", "move"},
         {"is_active", true}},
        {{"uuid", "f-2"},
         {"name", "Ajena"},
         {"path", "/srv/ajena"},
         {"channel", "c-2"},
         {"after_send", "delete"},
         {"is_active", false},
         {"blocked_reason", "sin licencia"}}}},
      {"outputs",
       {{{"uuid", "o-1"}, {"name", "Salida"}, {"path", "/srv/salida"}, {"is_active", false}},
        {{"uuid", "o-2"}, {"name", "Otra"}, {"path", "/srv/otra"}, {"is_active", true}}}},
  };
  stub::Tarnel tarnel(seed);
  auto f = cfg();
  // Only these two paths are registered, so /srv/ajena and /srv/otra must come out as refused.
  f->AllowFolder({.Kind = "watch", .Path = "/srv/escaner"});
  f->AllowFolder({.Kind = "output", .Path = "/srv/salida"});
  ASSERT_FALSE(f->Save());
  config::Account a = pair(tarnel.URL(), tarnel.TenantUUID());
  storeToken(a.ID, tarnel.Token());

  std::vector<std::string> lines = doctor();
  ASSERT_GE(lines.size(), 9u);
  // The last nine lines are the account, the token, the OK line, two channels, two folders and two
  // outputs.
  std::vector<std::string> tail(lines.end() - 9, lines.end());
  expectLines(tail,
              {"account  \\* .*", "token      present",
               "tarnel        OK in \\d+(\\.\\d+)?(ms|s) · Oficina Central · 2 channels · 2 folders · "
               "paused=false · config \\S+",
               "  channel  Facturas \\(c-1\\) ext=pdf,xml",
               "  channel  Otros \\(c-2\\) ext=", "  folder   /srv/escaner → c-1 \\[move\\] active",
               "  folder   /srv/ajena → c-2 \\[delete\\] stopped: sin licencia — REFUSED: not registered "
               "from this computer",
               "  output   Salida → /srv/salida \\[active\\]",
               // Not registered here: refused, whatever the Tarnel says.
               "  output   Otra → /srv/otra \\[REFUSED: not registered from this computer\\]"});
  // Six opening lines up to the install ID, two registered folders and the nine above make 17.
  EXPECT_EQ(lines.size(), 17u);
  EXPECT_EQ(tarnel.Http().Count("GET", "config"), 1u);

  // A refused token: one request, its line, status 0.
  storeToken(a.ID, "wrong");
  lines = doctor();
  EXPECT_EQ(lines.back(), "tarnel        401 — this computer was disconnected; pair again");
  // The count runs on from the first check, so 2 means that the refused token cost a single
  // request.
  EXPECT_EQ(tarnel.Http().Count("GET", "config"), 2u);
}

TEST_F(DoctorTest, AnUnreachableTarnel) {
  std::string url = "http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort());
  config::Account a = pair(url, "t-1");
  // A token is needed even though nothing answers; without one the report would stop at the token
  // line and never try the address.
  storeToken(a.ID, "tok");
  std::vector<std::string> lines = doctor();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("tarnel        UNREACHABLE — .+"))) << lines.back();
}

// A configuration the agent cannot read is the Tarnel's answer, not a lost
// connection: the line says so and names what could not be read.
TEST_F(DoctorTest, ARefusedConfigurationIsNotCalledUnreachable) {
  stub::Tarnel tarnel;
  // The reply is a valid 200, but 5.5 is not a whole number of seconds, so the pull fails while
  // decoding and not on the connection.
  tarnel.Http().Script("GET", "config",
                       {stub::Response::Json(200, {{"limits", {{"heartbeat_seconds", 5.5}}}})});
  config::Account a = pair(tarnel.URL(), tarnel.TenantUUID());
  storeToken(a.ID, tarnel.Token());
  std::vector<std::string> lines = doctor();
  ASSERT_FALSE(lines.empty());
  // The field's full path must be in the line, since that is what tells a reader which value to
  // correct.
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex("tarnel        CONFIG REFUSED — the agent cannot read the published "
                               "configuration: .*limits\\.heartbeat_seconds.*")))
      << lines.back();
  EXPECT_EQ(tarnel.Http().Count("GET", "config"), 1u);
}

// With a proxy in config.json the check goes through it (a real tinyproxy,
// whose log shows the request); with "-" it does not.
TEST_F(DoctorTest, TheCheckGoesThroughTheProxyOfTheConfig) {
  auto tp = api::testing::Tinyproxy::Start();
  // The test cannot go on without a running proxy, as everything below uses *tp.
  if (!tp) PEER_UNAVAILABLE(tp.error().Text());
  stub::Tarnel tarnel;
  config::Account a = pair(tarnel.URL(), tarnel.TenantUUID());
  storeToken(a.ID, tarnel.Token());
  // A plain HTTP request sent through a proxy names the full address in its request line, and that
  // is what the proxy's log is searched for.
  std::string target = "GET " + tarnel.URL() + "/api/local/v1/config";

  editFile([&](nlohmann::json& j) { j["proxy"] = (*tp)->URL(); });
  std::vector<std::string> lines = doctor();
  ASSERT_GE(lines.size(), 7u);
  // Index 6 is the second proxy line, after the five opening lines and the install ID.
  EXPECT_EQ(lines[6], "proxy      " + (*tp)->URL() + " (config.json)");
  EXPECT_TRUE(lines.back().starts_with("tarnel        OK in ")) << lines.back();
  EXPECT_NE((*tp)->Log().find(target), std::string::npos) << (*tp)->Log();

  editFile([](nlohmann::json& j) { j["proxy"] = "-"; });
  // The log still holds the first run's request, so the second search starts from the length it
  // had before this run.
  size_t before = (*tp)->Log().size();
  lines = doctor();
  EXPECT_TRUE(lines.back().starts_with("tarnel        OK in ")) << lines.back();
  EXPECT_EQ((*tp)->Log().find(target, before), std::string::npos) << (*tp)->Log();
  // Both runs reached the Tarnel, so the request that is absent from the proxy's log went there
  // directly.
  EXPECT_EQ(tarnel.Http().Count("GET", "config"), 2u);
}

}  // namespace
}  // namespace tarnel::cmd
