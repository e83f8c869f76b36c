/*
 * Runs File against real files in temporary folders: a test writes a config.json or leaves it out,
 * loads it, changes it in memory and checks the accessors or the bytes on disk. Loading the same
 * folder again stands in for the next start of the program and shows what was really saved. Golden
 * files pin the written form. Where a time matters, a fake clock is put in through SetClock and
 * taken out again before the checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "internal/base/clock.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/testutil_test.hpp"

namespace tarnel::config {
namespace {

using testing::EnvGuard;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

using testing::FixedZone;

// A failed load is recorded with its text and gives null. ASSERT can't be used here, as it needs a
// function that returns void.
std::shared_ptr<File> mustLoad(const std::filesystem::path& dir) {
  auto f = Load(dir);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Text());
  return f ? *f : nullptr;
}

// 8-4-4-4-12 lower-case hex, version 4, the standard variant.
bool isUUIDv4(const std::string& s) {
  // 32 hex digits and four dashes.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Each dash follows its group: 8 digits, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4 = 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(s[i]))
      return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth; the standard
  // variant has the top bits 10, which leaves 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Load, MissingFileGivesFreshContentsAndWritesNothing) {
  TempDir tmp;
  auto dir = tmp.path / "not-yet";
  auto a = mustLoad(dir);
  auto b = mustLoad(dir);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Data().Version, 2);
  EXPECT_TRUE(isUUIDv4(a->DeviceUUID())) << a->DeviceUUID();
  // Nothing was saved between the two loads, so each drew a uuid of its own.
  EXPECT_NE(a->DeviceUUID(), b->DeviceUUID());
  EXPECT_TRUE(a->Accounts().empty());
  // Loading must not even create the folder; that is left to Save.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(a->Path(), dir / "config.json");
}

TEST(Load, InvalidFilesNameThePath) {
  // The bodies fail at different depths: no JSON at all, JSON that is no object, a list given as
  // text, and a wrong type inside an account.
  for (std::string body :
       {"", "not json", "[1,2]", R"({"accounts": "many"})", R"({"accounts":[{"user_id":"x"}]})"}) {
    TempDir tmp;
    WriteAll(tmp.path / "config.json", body);
    auto f = Load(tmp.path);
    ASSERT_FALSE(f.has_value()) << body;
    std::string want = "config: " + (tmp.path / "config.json").string() + " is not valid: ";
    EXPECT_TRUE(f.error().Text().starts_with(want)) << f.error().Text();
    EXPECT_EQ(ReadAll(tmp.path / "config.json"), body);  // left untouched
  }
}

// config.json may hold the virtual printer's token: a broken file is told by
// where it breaks, never by quoting what it holds.
TEST(Load, AParseErrorSaysWhereAndQuotesNothing) {
  struct Case {
    std::string body, where;
  } cases[] = {
      {"{\n  \"printer\": {\"token\": \"s3cr3t-9f2a\" x}\n}", "line 2, column"},
      {"{\"printer\": {\"token\": \"s3cr3t-9f2a", "line 1, column"},
      {"{\n\n  s3cr3t-9f2a: 1}", "line 3, column"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    WriteAll(tmp.path / "config.json", c.body);
    auto f = Load(tmp.path);
    ASSERT_FALSE(f.has_value()) << c.body;
    EXPECT_NE(f.error().Text().find(c.where), std::string::npos) << f.error().Text();
    EXPECT_EQ(f.error().Text().find("s3cr3t"), std::string::npos) << f.error().Text();
  }
}

TEST(Load, ReadErrorOtherThanMissingIsReturned) {
  TempDir tmp;
  // A folder of that name exists but can't be read as a file. It must neither pass for a missing
  // file nor be blamed on its contents.
  std::filesystem::create_directory(tmp.path / "config.json");
  auto f = Load(tmp.path);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text().find("is not valid"), std::string::npos) << f.error().Text();
}

TEST(Load, FileWithoutDeviceUUIDDrawsOneUntilSaved) {
  TempDir tmp;
  WriteAll(tmp.path / "config.json", R"({"version": 7})");
  auto a = mustLoad(tmp.path);
  auto b = mustLoad(tmp.path);
  EXPECT_NE(a->DeviceUUID(), b->DeviceUUID());
  // Save returns an error that tests false on success, so ASSERT_FALSE means the save went
  // through.
  ASSERT_FALSE(a->Save());
  // After the save the drawn uuid is in the file, and later loads agree on it.
  EXPECT_EQ(mustLoad(tmp.path)->DeviceUUID(), a->DeviceUUID());
  EXPECT_EQ(mustLoad(tmp.path)->Data().Version, 7);  // a loaded file keeps its number
}

TEST_F(FixedZone, GoldenFileRoundTripsByteForByte) {
  TempDir tmp;
  std::string golden = ReadAll(testing::Testdata("config.golden"));
  WriteAll(tmp.path / "config.json", golden);
  ASSERT_FALSE(mustLoad(tmp.path)->Save());
  EXPECT_EQ(ReadAll(tmp.path / "config.json"), golden);
  // The second round starts from the program's own output and shows that saving is stable.
  ASSERT_FALSE(mustLoad(tmp.path)->Save());
  EXPECT_EQ(ReadAll(tmp.path / "config.json"), golden);
}

TEST_F(FixedZone, LenientInputIsWrittenInTheFilesOwnForm) {
  // Other letter case, unknown keys, nulls, another key order and a UTC time
  // all come out as the golden file.
  TempDir tmp;
  std::filesystem::copy_file(testing::Testdata("config.input.json"), tmp.path / "config.json");
  ASSERT_FALSE(mustLoad(tmp.path)->Save());
  EXPECT_EQ(ReadAll(tmp.path / "config.json"), ReadAll(testing::Testdata("config.golden")));
}

// Pins the exact text of a file with nothing set: accounts is null because no list exists yet, and
// unset optional keys are left out. The uuid is random, so it is spliced in from the loaded File.
TEST(Save, FreshFileHasEveryAlwaysWrittenKey) {
  TempDir tmp;
  auto f = mustLoad(tmp.path);
  ASSERT_FALSE(f->Save());
  std::string want = "{\n  \"version\": 2,\n  \"device_uuid\": \"" + f->DeviceUUID() +
                     "\",\n  \"accounts\": null,\n  \"printer\": {\n    \"enabled\": false,\n"
                     "    \"always_ask\": false\n  },\n  \"printing\": {}\n}\n";
  EXPECT_EQ(ReadAll(tmp.path / "config.json"), want);
}

TEST(Save, CreatesOwnerOnlyFolderAndFile) {
  TempDir tmp;
  // Two levels are missing, so Save has to create parents as well.
  auto dir = tmp.path / "a" / "b";
  auto f = mustLoad(dir);
  ASSERT_FALSE(f->Save());
#ifdef _WIN32
  GTEST_SKIP() << "owner-only access is the folder's ACL on Windows, not its mode bits";
#endif
  struct stat st {};
  ASSERT_EQ(stat(dir.string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "config.json").string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file must be gone once a save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

TEST(Save, FileWithoutPathIsRefused) {
  // A File built directly rather than through Load knows no path.
  File f;
  EXPECT_EQ(f.Save().Text(), "config: no path (use Load)");
}

TEST(Save, FailureKeepsThePreviousFile) {
  TempDir tmp;
  auto f = mustLoad(tmp.path);
  ASSERT_FALSE(f->Save());
  std::string before = ReadAll(tmp.path / "config.json");
  // A folder blocks the name for any user, root included, where mode bits would not.
  std::filesystem::create_directory(tmp.path / "config.json.tmp");  // the temporary cannot be made
  f->SetLanguage("en");
  EXPECT_TRUE(f->Save());
  EXPECT_EQ(ReadAll(tmp.path / "config.json"), before);
}

TEST(Accounts, PairingTwiceWithAddressVariantsReplacesInPlace) {
  TempDir tmp;
  auto f = mustLoad(tmp.path);
  // The account under test goes between two others, so a replacement that moved it to the end
  // would show up at index 1.
  f->Upsert({.Tarnel = "https://t.example", .Tenant = "aaa"});
  Account first = f->Upsert({.Tarnel = "https://t.example", .Tenant = "ten", .TenantName = "Old"});
  // This pairing is now the active one; pairing "ten" again has to take the flag back.
  f->Upsert({.Tarnel = "https://t.example", .Tenant = "zzz"});
  // A new pairing carries no ETag of the old one.
  f->SetConfigETag("https://t.example", "ten", "\"7\"");
  EXPECT_TRUE(first.FoldersAdopted);
  EXPECT_EQ(first.ID, "t.example|ten");

  // Five minutes on, a ConnectedAt carried over from the first pairing would differ from the
  // clock.
  FakeClock clock(first.ConnectedAt + std::chrono::minutes(5));
  SetClock(&clock);
  Account again = f->Upsert({.Tarnel = "https://t.example/", .Tenant = "ten", .TenantName = "New"});
  // The trailing slash above and the leading blank here both normalise to the stored address, so
  // no fourth account appears.
  Account third = f->Upsert({.Tarnel = " https://t.example", .Tenant = "ten", .TenantName = "Newer"});
  // The clock is a local variable, so it is taken out before an ASSERT can leave the test early.
  SetClock(nullptr);

  EXPECT_EQ(again.ConnectedAt, clock.Now());
  auto all = f->Accounts();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].TenantName, "Newer");
  EXPECT_EQ(all[1].Tarnel, "https://t.example");
  // The ETag set earlier went with the old pairing.
  EXPECT_EQ(all[1].ConfigETag, "");
  EXPECT_TRUE(all[1].Active);
  EXPECT_FALSE(all[0].Active);
  EXPECT_FALSE(all[2].Active);
  EXPECT_EQ(third, all[1]);
}

// The stored account has no adoption flag and so loads as false. Pairing again must carry that
// over instead of setting true as for a new account.
TEST(Accounts, RepairingKeepsAStoredUnadoptedFlag) {
  TempDir tmp;
  WriteAll(
      tmp.path / "config.json",
      R"({"accounts":[{"id":"t.example|ten","tarnel":"https://t.example","tenant":"ten","active":true}]})");
  auto f = mustLoad(tmp.path);
  Account a = f->Upsert({.Tarnel = "https://t.example", .Tenant = "ten"});
  EXPECT_FALSE(a.FoldersAdopted);
}

TEST(Accounts, Remove) {
  struct Case {
    const char* name;
    int active;      // index of the active one of three
    const char* id;  // removed
    std::vector<std::pair<std::string, bool>> want;
  };
  // Removing the active b hands the flag to a, the first one left. In the other two cases the flag
  // stays where it was.
  std::vector<Case> cases = {
      {"active of three", 1, "x|b", {{"x|a", true}, {"x|c", false}}},
      {"inactive one", 1, "x|c", {{"x|a", false}, {"x|b", true}}},
      {"unknown id", 0, "x|q", {{"x|a", true}, {"x|b", false}, {"x|c", false}}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto f = mustLoad(tmp.path);
    for (const char* t : {"a", "b", "c"}) f->Upsert({.Tarnel = "https://x", .Tenant = t});
    // Each Upsert takes the flag, so c holds it after the loop; the case's own choice is set here.
    ASSERT_TRUE(f->SetActive(f->Accounts()[c.active].ID));
    f->Remove(c.id);
    std::vector<std::pair<std::string, bool>> got;
    for (const Account& a : f->Accounts()) got.emplace_back(a.ID, a.Active);
    EXPECT_EQ(got, c.want) << c.name;
  }

  TempDir tmp;
  auto f = mustLoad(tmp.path);
  f->Upsert({.Tarnel = "https://x", .Tenant = "only"});
  f->Remove("x|only");
  // With no account left there is nobody to pass the flag to.
  EXPECT_FALSE(f->Active().has_value());
  ASSERT_FALSE(f->Save());
  // The emptied list is written as [], unlike the null of a file that never had one.
  EXPECT_NE(ReadAll(tmp.path / "config.json").find("\"accounts\": []"), std::string::npos);
}

// Loading doesn't repair a double flag: Active gives the first, and the next successful SetActive
// clears the rest.
TEST(Accounts, SetActiveAndHandEditedDoubleActive) {
  TempDir tmp;
  WriteAll(tmp.path / "config.json", R"({"accounts":[{"id":"a","active":true},{"id":"b","active":true}]})");
  auto f = mustLoad(tmp.path);
  EXPECT_EQ(f->Active()->ID, "a");
  EXPECT_FALSE(f->SetActive("nobody"));
  EXPECT_TRUE(f->Accounts()[1].Active);  // unchanged
  EXPECT_TRUE(f->SetActive("b"));
  auto all = f->Accounts();
  EXPECT_FALSE(all[0].Active);
  EXPECT_TRUE(all[1].Active);
}

TEST(Accounts, CopiesDoNotShareMemory) {
  TempDir tmp;
  auto f = mustLoad(tmp.path);
  f->Upsert({.Tarnel = "https://x", .Tenant = "a", .TenantName = "A"});
  auto all = f->Accounts();
  // Writing to the returned list must not reach the File's own contents.
  all[0].TenantName = "changed";
  EXPECT_EQ(f->Accounts()[0].TenantName, "A");
}

TEST(Generated, InstanceKeyIsMadeOnceAndReplacedWhenBroken) {
  // An empty key, text that doesn't decode, and valid Base64 of only three bytes all have to be
  // replaced.
  for (std::string stored : {"", "not base64!", "AAAA"}) {
    TempDir tmp;
    WriteAll(tmp.path / "config.json", R"({"instance_key":")" + stored + R"("})");
    auto f = mustLoad(tmp.path);
    auto key = f->IPCKey();
    ASSERT_FALSE(key.Err) << key.Err.Text();
    EXPECT_EQ(key.Value.size(), 32u);
    std::string saved = f->Data().InstanceKey;
    // 32 bytes make 11 groups of three, the last one padded, and 11 × 4 = 44 characters.
    EXPECT_EQ(saved.size(), 44u);
    // Saved by itself, and kept from then on.
    EXPECT_EQ(mustLoad(tmp.path)->Data().InstanceKey, saved);
    EXPECT_EQ(mustLoad(tmp.path)->IPCKey().Value, key.Value);
  }
}

TEST(Generated, PrinterTokenIsUrlSafeAndSaved) {
  TempDir tmp;
  auto f = mustLoad(tmp.path);
  auto token = f->PrinterToken();
  ASSERT_FALSE(token.Err);
  // 16 bytes are 128 bits; at 6 bits a character that takes 22, without padding.
  EXPECT_EQ(token.Value.size(), 22u);
  // Padding or the + and / of plain Base64 would fail here.
  EXPECT_TRUE(std::ranges::all_of(token.Value, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  })) << token.Value;
  EXPECT_EQ(mustLoad(tmp.path)->Printer().Token, token.Value);
  EXPECT_EQ(f->PrinterToken().Value, token.Value);
}

TEST(Generated, SaveErrorComesWithTheValue) {
  File f;  // no path: the save fails, the value serves all the same
  auto token = f.PrinterToken();
  EXPECT_EQ(token.Value.size(), 22u);
  EXPECT_EQ(token.Err.Text(), "config: no path (use Load)");
  // The token stays in memory after the failed save, so the second call returns it instead of
  // drawing another.
  EXPECT_EQ(f.PrinterToken().Value, token.Value);
}

TEST(SharedPrinters, DecidedOnceAndNeverUndecided) {
  TempDir tmp;
  auto f = mustLoad(tmp.path);
  EXPECT_FALSE(f->SharedPrinters().has_value());
  // HP was never shared, yet unsharing it counts as a decision, and the seeding below is refused.
  f->SetPrinterShared("HP", false);
  EXPECT_FALSE(f->SeedSharedPrinters({{"HP", true}}));
  ASSERT_TRUE(f->SharedPrinters().has_value());
  EXPECT_TRUE(f->SharedPrinters()->empty());

  // Another folder gives a File where nothing is decided yet.
  auto g = mustLoad(tmp.path / "other");
  EXPECT_TRUE(g->SeedSharedPrinters({{"HP", true}, {"PDF", false}}));
  // PDF was offered as not shared and so is not listed at all.
  EXPECT_EQ(*g->SharedPrinters(), (std::map<std::string, bool>{{"HP", true}}));
  g->SetPrinterShared("Brother", true);
  g->SetPrinterShared("HP", false);
  EXPECT_EQ(*g->SharedPrinters(), (std::map<std::string, bool>{{"Brother", true}}));
}

TEST(DataConnections, UpsertInPlaceAndRemove) {
  TempDir tmp;
  auto f = mustLoad(tmp.path);
  f->UpsertDataConnection({.ID = "1", .Name = "a"});
  f->UpsertDataConnection({.ID = "2", .Name = "b"});
  // The repeated ID replaces the first entry, so the list stays at two and keeps its order.
  f->UpsertDataConnection({.ID = "1", .Name = "a2"});
  auto list = f->DataConnectionList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "a2");
  EXPECT_EQ(f->DataConnection("2")->Name, "b");
  f->RemoveDataConnection("1");
  EXPECT_FALSE(f->DataConnection("1").has_value());
  EXPECT_EQ(f->DataConnectionList().size(), 1u);
}

TEST(DataConnections, Summary) {
  struct Case {
    DataConnection c;
    std::string want;
  };
  // Host, port and database are joined, and a port or database that isn't set drops out with its
  // separator. A file shows its path from Database and an api its BaseURL; both ignore Host.
  std::vector<Case> cases = {
      {{.Kind = "mysql", .Host = "db", .Port = 3306, .Database = "sales"}, "db:3306 \u00b7 sales"},
      {{.Kind = "postgres", .Host = "db"}, "db"},
      {{.Kind = "sqlserver", .Host = "db", .Database = "x"}, "db \u00b7 x"},
      {{.Kind = "file", .Host = "ignored", .Database = "/data/a.csv"}, "/data/a.csv"},
      {{.Kind = "api", .Host = "ignored", .BaseURL = "https://api.example"}, "https://api.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.c.Summary(), c.want);
  EXPECT_EQ(DataConnection{.ID = "abc"}.SecretKey(), "data:abc");
}

TEST(Folders, KeepDaysAbsentVersusZero) {
  LocalFolder absent;
  LocalFolder zero;
  // Zero is a setting of its own and must not fall back to the 30 days used when nothing is set.
  zero.KeepDays = 0;
  EXPECT_EQ(absent.Keep(), 30);
  EXPECT_EQ(zero.Keep(), 0);
}

}  // namespace
}  // namespace tarnel::config
