// The one-time set-up of start with the session and the "Send to" entry, and
// the window's two switches, with the XDG folders in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/agent/agent.hpp"
#include "internal/autostart/autostart.hpp"
#include "internal/sendto/sendto.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;

class EnsureTest : public ::testing::Test {
 protected:
  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();

  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the entries are looked for as Linux's XDG files; on Windows they are a Run value "
                    "and a Send To shortcut";
#endif
    root = ::tarnel::testing::MakeTempDir("tarnel-agent-ensure");
    setEnv("XDG_CONFIG_HOME", (root / "config").string());
    setEnv("XDG_CONFIG_DIRS", (root / "xdg").string());
    setEnv("XDG_DATA_HOME", (root / "data").string());
    fs::create_directories(root / "agent");
  }
  void TearDown() override {
    for (auto& [name, v] : saved) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (!root.empty()) fs::remove_all(root);
  }
  void setEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::unique_ptr<Agent> make(bool paired, bool service = false, std::function<void()> on_change = {}) {
    if (paired) {
      auto cfg = config::Load(root / "agent");
      EXPECT_TRUE(cfg);
      (*cfg)->Upsert({.Tarnel = "http://127.0.0.1:9", .Tenant = "t-1", .TenantName = "Oficina"});
      EXPECT_FALSE((*cfg)->Save());
    }
    auto a = Agent::New(
        root / "agent",
        {.Service = service, .Log = Logger({sink}, Level::Debug), .OnChange = std::move(on_change)});
    EXPECT_TRUE(a) << a.error().Text();
    return a ? std::move(*a) : nullptr;
  }
  // The set-up as the agent's run does it, with the fixture's log.
  void ensureAutostart(Agent& a, bool service = false) {
    EnsureAutostart(a.Cfg(), Logger({sink}, Level::Debug), service);
  }
  void ensureSendTo(Agent& a, bool service = false) {
    EnsureSendTo(a.Cfg(), Logger({sink}, Level::Debug), service);
  }
  fs::path autostartEntry() const {
    return root / "config" / "autostart" / std::string(autostart::kEntryName);
  }
  fs::path sendToEntry() const {
    return root / "data" / "applications" / std::string(sendto::kDesktopEntryName);
  }
  // The flags as a new process would read them.
  std::pair<bool, bool> saved_flags() const {
    auto cfg = config::Load(root / "agent");
    return {(*cfg)->AutostartDecided(), (*cfg)->SendToInstalled()};
  }
};

TEST_F(EnsureTest, AfterPairingBothAreSetUpOnceAndRecorded) {
  auto a = make(true);
  ensureAutostart(*a);
  EXPECT_TRUE(fs::exists(autostartEntry()));
  EXPECT_TRUE(fs::exists(sendToEntry()));
  EXPECT_EQ(saved_flags(), std::make_pair(true, true));

  // Settled: a person's later opt-out is never undone by the agent.
  fs::remove(autostartEntry());
  fs::remove(sendToEntry());
  ensureAutostart(*a);
  ensureSendTo(*a);
  EXPECT_FALSE(fs::exists(autostartEntry()));
  EXPECT_FALSE(fs::exists(sendToEntry()));
}

TEST_F(EnsureTest, NothingWithoutAnActiveAccountOrInTheService) {
  ensureAutostart(*make(false));
  EXPECT_FALSE(fs::exists(autostartEntry()));
  EXPECT_EQ(saved_flags(), std::make_pair(false, false));

  auto svc = make(true, /*service=*/true);
  ensureAutostart(*svc, /*service=*/true);
  ensureSendTo(*svc, /*service=*/true);
  EXPECT_FALSE(fs::exists(autostartEntry()));
  EXPECT_FALSE(fs::exists(sendToEntry()));
  EXPECT_EQ(saved_flags(), std::make_pair(false, false));
}

TEST_F(EnsureTest, AFailureIsLoggedAndTriedAgainAtTheNextStart) {
  // The configuration folder is a file: no entry can be written under it.
  std::ofstream(root / "config") << "x";
  auto a = make(true);
  ensureAutostart(*a);
  EXPECT_NE(sink->Text().find("level=WARN msg=\"autostart could not be enabled\" error="), std::string::npos)
      << sink->Text();
  EXPECT_EQ(saved_flags(), std::make_pair(false, false));
  fs::remove(root / "config");
  ensureAutostart(*a);
  EXPECT_EQ(saved_flags(), std::make_pair(true, true));
}

TEST_F(EnsureTest, AnOptOutThatCouldNotBeRecordedIsNotUndoneAtTheNextStart) {
  auto a = make(true);
  // config.json cannot be replaced: its temporary name is taken by a folder.
  fs::create_directories(root / "agent" / "config.json.tmp" / "x");
  Error err = a->Features().Desk().SetAutostart(false);
  EXPECT_NE(err.Text().find("could not be saved"), std::string::npos) << err.Text();
  EXPECT_TRUE(autostart::Suppressed());
  EXPECT_NE(sink->Text().find("msg=\"config: the autostart choice could not be saved\""), std::string::npos);
  EXPECT_EQ(saved_flags().first, false);
  fs::remove_all(root / "agent" / "config.json.tmp");

  // The next start finds no decision in config.json, but the opt-out holds.
  auto b = make(true);
  ensureAutostart(*b);
  EXPECT_FALSE(fs::exists(autostartEntry()));
  EXPECT_TRUE(autostart::Suppressed());
  EXPECT_EQ(saved_flags().first, true);
}

TEST_F(EnsureTest, TheWindowsSwitches) {
  int changes = 0;
  auto a = make(true, false, [&] { ++changes; });

  EXPECT_FALSE(a->Features().Desk().SetAutostart(false));
  EXPECT_TRUE(autostart::Suppressed());
  EXPECT_EQ(saved_flags().first, true);
  EXPECT_EQ(changes, 1);

  // A failing switch still settles the choice.
  fs::remove_all(root / "config");
  std::ofstream(root / "config") << "x";
  EXPECT_TRUE(a->Features().Desk().SetAutostart(true));
  EXPECT_EQ(changes, 2);
  fs::remove(root / "config");

  // Off when nothing is there succeeds and records it as not installed.
  EXPECT_FALSE(a->Features().Desk().SetSendTo(true));
  EXPECT_TRUE(fs::exists(sendToEntry()));
  EXPECT_EQ(saved_flags().second, true);
  EXPECT_FALSE(a->Features().Desk().SetSendTo(false));
  EXPECT_FALSE(a->Features().Desk().SetSendTo(false));
  EXPECT_FALSE(fs::exists(sendToEntry()));
  EXPECT_EQ(saved_flags().second, false);
  EXPECT_EQ(changes, 5);

  // A failed switch changes nothing.
  fs::remove_all(root / "data");
  std::ofstream(root / "data") << "x";
  EXPECT_TRUE(a->Features().Desk().SetSendTo(true));
  EXPECT_EQ(saved_flags().second, false);
  EXPECT_EQ(changes, 5);
}

}  // namespace
}  // namespace tarnel::agent
