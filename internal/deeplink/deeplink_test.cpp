/*
 * Checks how links are parsed, found among arguments, stripped of pairing codes, logged and
 * registered as a URL scheme. Much of it is tables of input and exact expected text, error
 * messages included. Tests that touch the disk first point environment variables at a temporary
 * folder, because the log path and the desktop entry's folder are derived from them; without that
 * they would write into the user's real folders.
 */
#include "internal/deeplink/deeplink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/timeutil.hpp"
#include "internal/config/testutil_test.hpp"

namespace tarnel::deeplink {
namespace {

namespace fs = std::filesystem;
using config::testing::EnvGuard;
using config::testing::ReadAll;
using config::testing::TempDir;

TEST(LinkParse, FieldsOfBothFormsInAnyLetterCase) {
  struct Case {
    std::string text;
    Link want;
  };
  // Expected values follow the field order of Link: action, code, tarnel, ref, tenant, raw. The
  // rows fix the less obvious rules: keys are case-sensitive, the first "code" wins, "+" and %20
  // both become a blank, and a trailing slash after the action is dropped. A pair with a bad
  // escape or a semicolon is skipped, so code=%zz gives way to code=X. With three slashes the host
  // is empty, and so is the action.
  std::vector<Case> cases = {
      {"morviktarnel://connect?code=ABCD-1234&tarnel=https%3A%2F%2Ft.example%2F",
       {"connect", "ABCD-1234", "https://t.example/", "", "", ""}},
      {"MORVIKTARNEL://CoNNect?code=ABCD-1234", {"connect", "ABCD-1234", "", "", "", ""}},
      {"MorvikTarnel:CONNECT?code=ABCD-1234&tarnel=https://t.example",
       {"connect", "ABCD-1234", "https://t.example", "", "", ""}},
      {"morviktarnel:connect/?code=X", {"connect", "X", "", "", "", ""}},
      {"morviktarnel://connect/?code=X", {"connect", "X", "", "", "", ""}},
      {"morviktarnel://connect?code=first&code=second&Code=upper", {"connect", "first", "", "", "", ""}},
      {"morviktarnel://connect?Code=upper", {"connect", "", "", "", "", ""}},
      {"morviktarnel://connect?code=A+B%20C", {"connect", "A B C", "", "", "", ""}},
      {"morviktarnel://connect?a;b=1&code=%zz&code=X&tarnel", {"connect", "X", "", "", "", ""}},
      {"morviktarnel://edit?ref=doc%3A42&tarnel=https://t.example&tenant=t-1#top",
       {"edit", "", "https://t.example", "doc:42", "t-1", ""}},
      {"morviktarnel://other", {"other", "", "", "", "", ""}},
      {"morviktarnel:///connect?code=X", {"", "X", "", "", "", ""}},
  };
  for (auto& c : cases) {
    Result<Link> got = Parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    // Raw must equal the input, so the table leaves it empty and it is filled in here; the loop
    // therefore takes its cases by non-const reference.
    c.want.Raw = c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(LinkParse, TheTextIsTrimmedButKeptAsReceived) {
  // Blanks around the link are ignored for parsing, but Raw keeps them, the line end included.
  std::string text = "  morviktarnel:connect?code=ABCD-1234 \n";
  Result<Link> got = Parse(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Action, "connect");
  EXPECT_EQ(got->Code, "ABCD-1234");
  EXPECT_EQ(got->Raw, text);
  EXPECT_EQ(
      json::DumpCompact(got->ToJson()),
      R"({"Action":"connect","Code":"ABCD-1234","Tarnel":"","Ref":"","Tenant":"","Raw":"  morviktarnel:connect?code=ABCD-1234 \n"})");
}

TEST(LinkParse, OtherSchemesAndTextsThatAreNoURL) {
  // No scheme at all, and even an empty text, count as another scheme rather than as a malformed
  // URL.
  for (const char* text :
       {"https://tarnel.example/connect?code=ABCD-1234", "connect?code=ABCD-1234", "", "mailto:x"}) {
    Result<Link> got = Parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(Is(got.error(), ErrNotALink)) << text;
    EXPECT_EQ(got.error().Text(), "not an morviktarnel:// link");
  }
  struct Case {
    std::string text, want;
  };
  // Each message quotes the link with the code's value cut out, so SECRET-1 must not appear even
  // when parsing fails. In "1x:connect" the part before the colon starts with a digit and cannot
  // be a scheme, so it is read as a path.
  std::vector<Case> cases = {
      {"morviktarnel://con nect?code=SECRET-1",
       R"(parse "morviktarnel://con nect?code=": invalid character " " in host name)"},
      {"morviktarnel://connect:x?code=SECRET-1",
       R"(parse "morviktarnel://connect:x?code=": invalid port ":x" after host)"},
      {"morviktarnel://connect/%zz?code=SECRET-1",
       R"(parse "morviktarnel://connect/%zz?code=": invalid URL escape "%zz")"},
      {"morviktarnel://connect?code=SECRET-1\x01",
       R"(parse "morviktarnel://connect?code=": net/url: invalid control character in URL)"},
      {":connect?code=SECRET-1", R"(parse ":connect?code=": missing protocol scheme)"},
      {"1x:connect", R"(parse "1x:connect": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    Result<Link> got = Parse(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_FALSE(Is(got.error(), ErrNotALink));
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(LinkFind, TheFirstArgumentOfTheSchemeAsGiven) {
  EXPECT_EQ(Find({"--code", "x", "MorvikTarnel:connect?code=1", "morviktarnel://b"}),
            std::make_pair(std::string("MorvikTarnel:connect?code=1"), true));
  // The bare word lacks the colon, and in "xmorviktarnel:a" the scheme is not at the start.
  EXPECT_EQ(Find({"morviktarnel", "xmorviktarnel:a", "https://a"}), std::make_pair(std::string(), false));
  EXPECT_EQ(Find({}), std::make_pair(std::string(), false));
}

TEST(LinkWithoutCode, EveryCodeValueIsLeftOut) {
  struct Case {
    std::string in, want;
  };
  // Keys are compared after decoding: c%6Fde reads as "code", so its value goes, while the key
  // stays as written. "Code" is a different key and keeps its value. A "code" without "=" has
  // nothing to leave out.
  std::vector<Case> cases = {
      {"morviktarnel://connect?code=ABCD-1234&tarnel=https://t.example",
       "morviktarnel://connect?code=&tarnel=https://t.example"},
      {"morviktarnel:connect?tarnel=x&code=A&code=B#f", "morviktarnel:connect?tarnel=x&code=&code=#f"},
      {"morviktarnel://connect?c%6Fde=ABCD-1234", "morviktarnel://connect?c%6Fde="},
      {"morviktarnel://connect?Code=kept&code", "morviktarnel://connect?Code=kept&code"},
      {"morviktarnel://edit?ref=a", "morviktarnel://edit?ref=a"},
      {"morviktarnel://connect", "morviktarnel://connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutCode(c.in), c.want) << c.in;
}

TEST(LinkLogPath, UnderTheLocalApplicationDataFolder) {
  EnvGuard env;
  env.Set("LOCALAPPDATA", "/data/app");
  EXPECT_EQ(LogPath(), fs::path("/data/app/MORVIK Tarnel Local/deeplink.log"));
  env.Unset("LOCALAPPDATA");
  env.Unset("XDG_DATA_HOME");
  env.Unset("HOME");
  EXPECT_EQ(LogPath(), fs::path("MORVIK Tarnel Local/deeplink.log"));
}

TEST(LinkLogLine, CodeLeftOutAndMarkupCharactersEscaped) {
  EXPECT_EQ(logLine("2026-01-02T03:04:05.5+01:00", 4242, "morviktarnel://connect?code=ABCD-1234&x=<a&b>",
                    "first-launch-arg"),
            R"({"at":"2026-01-02T03:04:05.5+01:00","pid":4242,)"
            R"("url":"morviktarnel://connect?code=\u0026x=\u003ca\u0026b\u003e","via":"first-launch-arg"})");
}

class LinkRecordTest : public ::testing::Test {
 protected:
  // LogPath reads this variable, so Record and the checks both work on a log inside the temporary
  // folder.
  void SetUp() override { env.Set("LOCALAPPDATA", tmp.path.string()); }
  std::vector<json::Value> lines() const {
    std::vector<json::Value> out;
    std::ifstream in(LogPath());
    std::string line;
    while (std::getline(in, line)) {
      Result<json::Value> v = json::Parse(line);
      // A torn or mixed line fails here and is also left out of the result, so the size checks in
      // the tests fail too.
      EXPECT_TRUE(v && v->is_object()) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  TempDir tmp;
  EnvGuard env;
};

TEST_F(LinkRecordTest, OneLinePerLinkWithoutItsCode) {
  // One second of slack, because the logged time passes through text and may be coarser than the
  // clock.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  Record("morviktarnel://connect?code=ABCD-1234&tarnel=https://t.example", kViaFirstLaunch);
  Record("morviktarnel://edit?ref=doc:1", kViaURLEvent);
  EXPECT_EQ(ReadAll(LogPath()).find("ABCD-1234"), std::string::npos);
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["url"], "morviktarnel://connect?code=&tarnel=https://t.example");
  EXPECT_EQ(got[0]["via"], "first-launch-arg");
  EXPECT_EQ(got[0]["pid"], static_cast<int64_t>(::getpid()));
  Result<SysTime> at = timeutil::ParseRFC3339(got[0]["at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, std::chrono::system_clock::now());
  EXPECT_EQ(got[1]["via"], "os-url-event");
#ifdef _WIN32
  GTEST_SKIP() << "owner-only access is the folder's ACL on Windows, not its mode bits";
#endif
  struct stat st {};
  ASSERT_EQ(::stat(LogPath().string().c_str(), &st), 0);
  // Checks just the owner's read and write bits; the rest depend on the umask of the process.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(LinkRecordTest, ConcurrentAppendsKeepWholeLines) {
  // A long line gives interleaving writes more chance to show up as broken JSON.
  std::string long_ref(5000, 'r');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The number differs for each link: i stays below 40, so t * 100 + i runs from 0 to 739
        // without repeats. t is captured by value because the loop goes on changing it.
        Record("morviktarnel://edit?ref=" + long_ref + "&n=" + std::to_string(t * 100 + i),
               kViaSecondInstance);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines();
  // 8 threads with 40 links each make 320 lines; a lost or merged line would lower the count.
  EXPECT_EQ(got.size(), 320u);
  for (const auto& v : got) EXPECT_EQ(v["via"], "second-instance");
}

TEST_F(LinkRecordTest, ALogThatCannotBeWrittenIsSkipped) {
  fs::path blocker = tmp.path / "file";
  // A regular file stands where the log's parent folder would have to be, so creating the folder
  // fails.
  std::ofstream(blocker) << "x";
  env.Set("LOCALAPPDATA", blocker.string());
  Record("morviktarnel://connect?code=X", kViaFirstLaunch);  // no folder can be made under a file
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST(LinkDesktopExec, QuotedByTheDesktopEntryRules) {
  EXPECT_EQ(desktopExec("/usr/bin/tarnel-local").value_or(""), R"("/usr/bin/tarnel-local" run %u)");
  // Two layers of escaping add up: quoting puts a backslash before $, ", ` and \, and the entry's
  // string rules then double each backslash. So $ gets two in front, and a single backslash
  // becomes four. % is doubled so that it is not read as a field code.
  EXPECT_EQ(desktopExec("/opt/My Apps/a$b\"c`d\\e%f").value_or(""),
            R"("/opt/My Apps/a\\$b\\"c\\`d\\\\e%%f" run %u)");
  EXPECT_FALSE(desktopExec("/opt/a\nb"));
}

TEST(LinkRegister, WritesASchemeHandlerEntryForThisExecutable) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop entry is the Linux side's; Windows registers the scheme in the registry";
#endif
  TempDir tmp;
  EnvGuard env;
  env.Set("XDG_DATA_HOME", (tmp.path / "data").string());
  // An Error counts as true when it holds a failure, so this asserts success.
  ASSERT_FALSE(Register());
  fs::path entry = tmp.path / "data" / "applications" / "morviktarnel.desktop";
  std::string text = ReadAll(entry);
  // The same link to the running executable gives the path that the entry must name.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=MORVIK Tarnel Local\nExec=" + *desktopExec(exe) +
                      "\nMimeType=x-scheme-handler/morviktarnel;\nNoDisplay=true\nTerminal=false\n");
  ASSERT_FALSE(Register());  // rewritten at every start
  EXPECT_EQ(ReadAll(entry), text);

  // Without XDG_DATA_HOME the entry goes under .local/share in HOME; with neither set there is no
  // place for it, and Register reports an error.
  env.Unset("XDG_DATA_HOME");
  env.Set("HOME", (tmp.path / "home").string());
  ASSERT_FALSE(Register());
  EXPECT_TRUE(fs::exists(tmp.path / "home" / ".local" / "share" / "applications" / "morviktarnel.desktop"));
  env.Unset("HOME");
  EXPECT_TRUE(Register());
}

}  // namespace
}  // namespace tarnel::deeplink
