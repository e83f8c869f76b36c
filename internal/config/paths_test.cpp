/*
 * Checks how an account id, the Tarnel's address and the configuration folder are derived from
 * given text and environment variables. Results are compared with literals. The tests that depend
 * on variables set or unset them through a fresh EnvGuard per case, so a case does not rely on
 * what an earlier one set.
 */
#include <gtest/gtest.h>

#include "internal/config/config.hpp"
#include "internal/config/testutil_test.hpp"

namespace tarnel::config {
namespace {

using testing::EnvGuard;

TEST(AccountID, Forms) {
  struct Case {
    const char* tarnel;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://t.example", "t.example|ten"},
           {"  https://t.example//  ", "t.example|ten"},
           {"http://localhost:8080/base/", "localhost:8080/base|ten"},
           {"HTTPS://T.example", "HTTPS://T.example|ten"},
           {"t.example", "t.example|ten"},
           {"https://http://x", "x|ten"},
       }) {
    EXPECT_EQ(AccountID(c.tarnel, "ten"), c.want) << c.tarnel;
  }
}

TEST(TarnelAddress, FromTheEnvironmentOrTheDefault) {
  struct Case {
    std::optional<std::string> env;  // TARNEL_LOCAL_TARNEL
    const char* given;
    std::string url;  // TarnelURL
    Pinned pinned;    // PinnedTarnel
  };
  const char* def = "https://built.example/";
  // Ignored is true only where the given address differs from the default and the variable is
  // unset or empty. With the variable set, PinnedTarnel takes the given address while TarnelURL
  // keeps to the variable. The second row shows that letter case and a final slash make no
  // difference.
  std::vector<Case> cases = {
      {std::nullopt, "", "https://built.example", {"https://built.example", false}},
      {std::nullopt, " HTTPS://BUILT.example/ ", "https://built.example", {"https://built.example", false}},
      {std::nullopt, "https://other.example", "https://built.example", {"https://built.example", true}},
      {"", "https://other.example", "https://built.example", {"https://built.example", true}},
      {" https://env.example// ", "", "https://env.example", {"https://env.example", false}},
      {"https://env.example",
       " https://other.example/ ",
       "https://env.example",
       {"https://other.example", false}},
      // Blanks alone: no address for TarnelURL, but the variable counts as set for pairing.
      {"   ", " https://other.example/ ", "https://built.example", {"https://other.example", false}},
      {"   ", "", "https://built.example", {"https://built.example", false}},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    if (c.env) {
      env.Set("TARNEL_LOCAL_TARNEL", *c.env);
    } else {
      env.Unset("TARNEL_LOCAL_TARNEL");
    }
    std::string label = c.env.value_or("<unset>") + " / " + c.given;
    EXPECT_EQ(TarnelURL(def), c.url) << label;
    Pinned p = PinnedTarnel(c.given, def);
    EXPECT_EQ(p.Address, c.pinned.Address) << label;
    EXPECT_EQ(p.Ignored, c.pinned.Ignored) << label;
  }
}

TEST(TarnelAddress, BuiltInIsAnHttpsAddress) {
  EXPECT_TRUE(BuiltInTarnel().starts_with("https://"));
}

TEST(Dir, Choice) {
  {
    EnvGuard env;
    // The override wins over LOCALAPPDATA and comes back as written, still relative and with its
    // slash.
    env.Set("TARNEL_LOCAL_CONFIG_DIR", "relative/dir/");
    env.Set("LOCALAPPDATA", "/la");
    EXPECT_EQ(Dir().value(), "relative/dir/");
  }
  {
    EnvGuard env;
    // An empty override counts as unset, so the folder falls under LOCALAPPDATA.
    env.Set("TARNEL_LOCAL_CONFIG_DIR", "");
    env.Set("LOCALAPPDATA", "/la");
    EXPECT_EQ(Dir().value(), std::filesystem::path("/la/MORVIK Tarnel Local"));
  }
#ifndef _WIN32
  {
    // The XDG data folder is the Linux side's stand-in for LOCALAPPDATA.
    EnvGuard env;
    env.Unset("TARNEL_LOCAL_CONFIG_DIR");
    env.Unset("LOCALAPPDATA");
    env.Unset("XDG_DATA_HOME");
    env.Set("HOME", "/home/ana");
    EXPECT_EQ(Dir().value(), std::filesystem::path("/home/ana/.local/share/MORVIK Tarnel Local"));
  }
#endif
  {
    EnvGuard env;
    env.Unset("TARNEL_LOCAL_CONFIG_DIR");
    env.Unset("LOCALAPPDATA");
    env.Unset("XDG_DATA_HOME");
    // HOME must go too: off Windows the folder would otherwise come from it, as in the block
    // above.
    env.Unset("HOME");
    auto d = Dir();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), "LOCALAPPDATA is not set");
  }
}

}  // namespace
}  // namespace tarnel::config
