/*
 * Checks how the configuration is decoded, encoded and queried, first on text wrapped in a made-up
 * reply and then over HTTP against a stub server. The config_full.json fixture feeds the
 * field-by-field test, the round trip and the pull from the stub, so a change to it usually means
 * changing the golden file and the expected values too. The remaining tests use small inline
 * documents for empty input, wrong types, number forms, maintenance modes, ETags and nesting
 * depth.
 */
#include "internal/api/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/api/api.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::api {
namespace {

// Binary mode keeps line endings as stored, which the byte-for-byte golden comparison depends on.
// A file that cannot be opened gives empty text and no error of its own, so the trouble shows up
// in the caller's assertions.
std::string readFile(const std::string& name) {
  std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/internal/api/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes through decodeAs with status 200, the same function that the pull test applies to a real
// reply, so both paths share their error handling.
Result<Config> decodeText(std::string text) {
  Reply rep;
  rep.Status = 200;
  rep.Body = std::move(text);
  return decodeAs<Config>(rep);
}

TEST(Config, FullFixtureDecodes) {
  auto c = decodeText(readFile("config_full.json"));
  // ASSERT and not EXPECT, because the lines below dereference c and must not run after a failed
  // decode. The size checks further down guard the indexing in the same way.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Device.UUID, "d-1");
  EXPECT_TRUE(c->Device.Paused);
  EXPECT_EQ(c->Tenant.Name, "Oficina Central");  // keys in other letter case
  EXPECT_EQ(c->User.ID, 42);
  ASSERT_EQ(c->Channels.size(), 2u);
  const Channel& ch = c->Channels[0];
  EXPECT_EQ(ch.Slug, "facturas");
  EXPECT_EQ(ch.Accepts.Ext, (std::vector<std::string>{"pdf", "xml"}));
  // Comparing an optional with a number is true only if it holds a value, so this checks presence
  // as well.
  EXPECT_EQ(ch.Accepts.MaxBytes, 52428800);
  ASSERT_EQ(ch.Ask.size(), 3u);
  EXPECT_EQ(ch.Ask[0].Default, json::Value(1));
  EXPECT_TRUE(ch.Ask[1].Default.is_null());
  EXPECT_EQ(ch.Ask[1].Options.at(1).Label, "Personal");
  EXPECT_EQ(ch.Ask[2].Default["a"][1], "b");
  EXPECT_TRUE(ch.DedicatedPrinter);
  // No stated limit stays apart from a limit of 0.
  EXPECT_FALSE(c->Channels[1].Accepts.MaxBytes.has_value());
  ASSERT_EQ(c->WatchedFolders.size(), 2u);
  EXPECT_EQ(c->WatchedFolders[0].Path, "C:\\Escaner");
  EXPECT_EQ(c->WatchedFolders[0].AfterSend, "delete");
  EXPECT_FALSE(c->WatchedFolders[0].BlockedReason.has_value());
  EXPECT_EQ(c->WatchedFolders[1].BlockedReason, "Carpeta duplicada");
  EXPECT_EQ(c->Printers.at(0).Alias, "recepcion");
  EXPECT_EQ(c->Outputs.at(0).OnExists, "rename");
  EXPECT_EQ(c->Connections.at(0).Summary, "erp@10.0.0.5");
  EXPECT_FALSE(c->Connections.at(0).Error.has_value());
  EXPECT_EQ(c->Queries.at(0).LastRows, 120);
  EXPECT_FALSE(c->Queries.at(0).Schedule.has_value());
  EXPECT_EQ(c->Limits.ChunkBytes, 4194304);
  EXPECT_EQ(c->Realtime.Port, 6001);
  ASSERT_TRUE(c->Fleet.has_value());
  EXPECT_EQ(c->Fleet->Printers.at(0).Extra.at("pages"), "1.3.6.1.2.1.43.10.2.1.4.1.1");
  EXPECT_TRUE(c->Fleet->Printers.at(1).Extra.empty());
  EXPECT_EQ(c->Fleet->ReadNow, "2026-12-15T08:00:00.5Z");
  EXPECT_EQ(c->Repoints.at(0).To, "10.0.0.30");
  ASSERT_TRUE(c->Installs.at(0).Driver.has_value());
  EXPECT_EQ(c->Installs.at(0).Driver->SHA256, "ab12");
  EXPECT_EQ(c->Installs.at(0).Options.at("colour"), json::Value(false));
  // The second install covers the case without a driver, next to the first one that has it.
  EXPECT_FALSE(c->Installs.at(1).Driver.has_value());
  EXPECT_EQ(c->Panels.at(0).Port, 80);
  EXPECT_TRUE(c->PrintLog);
  ASSERT_TRUE(c->Maintenance.has_value());
  EXPECT_EQ(c->Maintenance->InstallBy, "service");
  EXPECT_EQ(c->Fixes.at(0).Key, "queue_stopped:HP");
  EXPECT_EQ(c->QueueTargets.at(0).PreviousIP, "10.0.0.20");
  EXPECT_EQ(c->Operations.at(0).Fallback, "ip");
  EXPECT_EQ(c->ConfigVersion, "17");
}

// Written again (for the window), the record keeps its key order, keeps absent
// nullables as null and leaves out only the keys omitted when empty.
TEST(Config, EncodesAsReceived) {
  auto c = decodeText(readFile("config_full.json"));
  ASSERT_TRUE(c) << c.error().Text();
  // The golden file ends with a newline, so one is added to the dumped text.
  std::string got = json::Dump(json::Encode(*c)) + "\n";
  std::string want = readFile("config_full.golden.json");
  EXPECT_EQ(got, want);
  // And it reads back to the same record.
  auto again = decodeText(got);
  ASSERT_TRUE(again) << again.error().Text();
  // The records have no operator==, so equality is judged by encoding the second record and
  // comparing the text.
  EXPECT_EQ(json::Dump(json::Encode(*again)) + "\n", want);
}

TEST(Config, EmptyAndNullLeaveEverythingEmpty) {
  // The first text leaves out every key; the second gives null to a list, to two nullable records
  // and to a nested plain record. Both must decode to the same empty state.
  for (std::string text : {"{}", R"({"channels":null,"fleet":null,"maintenance":null,"limits":null})"}) {
    auto c = decodeText(text);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(c->Channels.empty());
    EXPECT_TRUE(c->WatchedFolders.empty());
    EXPECT_FALSE(c->Fleet.has_value());
    EXPECT_FALSE(c->Maintenance.has_value());
    // Decoding leaves 0 here; the 60 s that stands for 0 or less is not filled in at this stage.
    EXPECT_EQ(c->Limits.HeartbeatSeconds, 0);
    json::Ordered out = json::Encode(*c);
    EXPECT_TRUE(out["fleet"].is_null());
    // Checked with contains, because a null value, as fleet has above, and a missing key are
    // different results here.
    EXPECT_FALSE(out.contains("maintenance"));
    EXPECT_EQ(out["channels"], json::Ordered::array());
  }
}

TEST(Config, WrongTypeFailsTheWholeDecode) {
  struct Case {
    std::string text;
    std::string where;
  };
  // Each text is paired with the path the error must name: list positions in brackets, map keys
  // after a dot. The last case is wrong at the root itself, so its path is empty.
  for (const Case& c : std::vector<Case>{
           {R"({"limits":{"max_upload_bytes":"big"}})", "limits.max_upload_bytes"},
           {R"({"channels":[{"uuid":"c"},{"accepts":{"max_bytes":1.5}}]})", "channels[1].accepts.max_bytes"},
           {R"({"print_log":"yes"})", "print_log"},
           {R"({"fleet":{"printers":[{"extra":{"a":1}}]}})", "fleet.printers[0].extra.a"},
           {R"({"watched_folders":{"uuid":"f"}})", "watched_folders"},
           {R"([])", ""},
       }) {
    auto got = decodeText(c.text);
    ASSERT_FALSE(got) << c.text;
    // As gives a null pointer when the error is not a DecodeError, so this is asserted before Path
    // is read.
    const auto* de = As<json::DecodeError>(got.error());
    ASSERT_NE(de, nullptr) << got.error().Text();
    EXPECT_EQ(de->Path, c.where) << got.error().Text();
  }
}

// Some publishers write whole numbers with a fraction; that is still the number.
TEST(Config, WholeNumbersWrittenWithAFractionDecode) {
  // The exponent form counts as a whole number too: 1e6 must arrive as 1000000.
  auto c = decodeText(
      R"({"limits":{"heartbeat_seconds":5.0,"max_upload_bytes":1e6},"watched_folders":[{"keep_days":7.0}]})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Limits.HeartbeatSeconds, 5);
  EXPECT_EQ(c->Limits.MaxUploadBytes, 1000000);
  ASSERT_EQ(c->WatchedFolders.size(), 1u);
  EXPECT_EQ(c->WatchedFolders[0].KeepDays, 7);
  // 5.5 has a real fraction. 1e300 is whole but far beyond int64_t, which ends near 9.2e18, so it
  // must fail and not wrap or be cut off.
  for (const char* bad :
       {R"({"limits":{"heartbeat_seconds":5.5}})", R"({"limits":{"heartbeat_seconds":1e300}})"}) {
    auto got = decodeText(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(As<json::DecodeError>(got.error()), nullptr) << got.error().Text();
  }
}

TEST(Config, RuleFollowsTheAllowedModes) {
  // With no maintenance record the answers come from the defaults alone; "toner_low" has no entry
  // there and falls to "notify".
  std::optional<MaintenanceConfig> none;
  EXPECT_EQ(Rule(none, "queue_stopped"), "auto");
  EXPECT_EQ(Rule(none, "wsd_port"), "ask");
  EXPECT_EQ(Rule(none, "ip_conflict"), "notify");
  EXPECT_EQ(Rule(none, "toner_low"), "notify");
  MaintenanceConfig m;
  // The rules mix allowed and refused modes. "incident" holds for ip_conflict but not for
  // queue_stopped, which returns to "auto"; "ask" holds for toner_low through the general list;
  // job_stuck has no rule at all and shows the plain default.
  m.Rules = {{"jam", "auto"},           {"ip_conflict", "incident"}, {"queue_stopped", "incident"},
             {"queue_offline", "Auto"}, {"toner_low", "ask"},        {"duplicate_queue", "auto"}};
  struct Case {
    std::string type, want;
  };
  for (const Case& c : std::vector<Case>{{"jam", "notify"},
                                         {"ip_conflict", "incident"},
                                         {"queue_stopped", "auto"},
                                         {"queue_offline", "ask"},
                                         {"toner_low", "ask"},
                                         {"duplicate_queue", "notify"},
                                         {"job_stuck", "auto"}}) {
    EXPECT_EQ(m.Rule(c.type), c.want) << c.type;
    // The free function must agree with the member whenever a record is present.
    EXPECT_EQ(Rule(std::optional<MaintenanceConfig>(m), c.type), c.want) << c.type;
  }
}

TEST(Config, ETagFromHeaderOrVersion) {
  Config c;
  c.ConfigVersion = "17";
  EXPECT_EQ(ConfigETag("", c), "\"17\"");
  // A weak tag from the header wins over the version and keeps its prefix and quotes.
  EXPECT_EQ(ConfigETag("W/\"abc\"", c), "W/\"abc\"");
}

// The stand-in's configuration reads into the record over a real exchange,
// and its ETag turns the next pull into a 304.
TEST(Config, PulledFromTheStandIn) {
  stub::Seed seed;
  seed.Config = nlohmann::json::parse(readFile("config_full.json"));
  stub::Tarnel tarnel(seed);
  Client c = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())});
  auto rep = c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_TRUE(rep) << rep.error().Text();
  auto cfg = decodeAs<Config>(*rep);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Channels.size(), 2u);
  EXPECT_EQ(cfg->Tenant.UUID, tarnel.TenantUUID());
  // Read before rep is assigned again below, since the second reply replaces the one that holds
  // this header.
  std::string etag = ConfigETag(rep->Header("ETag"), *cfg);
  EXPECT_EQ(etag, tarnel.ETag());
  rep = c.doRequest(
      Background(),
      {.Method = "GET", .Path = "config", .Headers = {{"If-None-Match", etag}}, .Flags = kAuthIdempotent});
  ASSERT_TRUE(rep) << rep.error().Text();
  // A 304 arrives as a successful result and not as an error, so callers have to look at Status
  // before decoding a body.
  EXPECT_EQ(rep->Status, 304);
}

// A reply nested deeper than any record goes is refused as it is read:
// decoding and copying it would otherwise follow it off the end of the stack.
TEST(Config, ADeeplyNestedReplyIsRefusedNotFollowed) {
  stub::Tarnel tarnel;
  Client c = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())});
  // 200000 opening brackets with as many closing ones: well-formed JSON, so only the depth limit
  // can refuse it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  tarnel.Http().Script(
      "GET", "config",
      {stub::Response::Text(200, R"({"tenant":{},"channels":)" + deep + "}", "application/json")});
  auto pulled = FetchConfig(Background(), c, "");
  ASSERT_FALSE(pulled);
  // The full message is compared, including the limit of 64 levels, so changing the limit or the
  // wording means changing this text.
  EXPECT_EQ(pulled.error().Text(),
            "api: the reply is not JSON: json: the document nests deeper than 64 levels");

  // What follows the first value is still not looked at.
  tarnel.Http().Script("GET", "config", {stub::Response::Text(200, "{} " + deep, "application/json")});
  EXPECT_TRUE(FetchConfig(Background(), c, "")) << "bytes after the first value are not examined";
}

}  // namespace
}  // namespace tarnel::api
