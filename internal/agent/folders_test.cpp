// The window's folder operations against the stand-in Tarnel, with a running
// agent and config.json in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/vetting/vetting.hpp"
#include "internal/watch/watch.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;

using ::tarnel::testing::eventually;

class FolderOps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::tarnel::testing::MakeTempDir("tarnel-folderops");
    scan = dir / "Escaner";
    std::filesystem::create_directory(scan);
    stub::Seed seed;
    seed.Config = {{"limits", {{"heartbeat_seconds", 60}}},
                   {"channels", {{{"uuid", "c-fact"}, {"name", "Facturas"}, {"slug", "facturas"}}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);

    auto file = config::Load(dir);
    ASSERT_TRUE(file);
    config::Account a{.Tarnel = tarnel->URL(), .Tenant = tarnel->TenantUUID(), .Active = true};
    // Upsert returns the account as the file holds it. The token below is stored under that ID, so
    // the assignment has to come first.
    a = (*file)->Upsert(a);
    // An Error is true when it holds a failure, so ASSERT_FALSE here and below means that the call
    // succeeded.
    ASSERT_FALSE((*file)->Save());
    auto secrets = std::make_shared<config::FileSecrets>(dir / "secrets.json", false);
    ASSERT_FALSE(secrets->Set(Background(), a.ID, tarnel->Token()));

    // The agent reads its configuration from dir, so the account and the token must be on disk and
    // in the secret store before this.
    auto made = Agent::New(dir, {.Log = Logger({log}, Level::Debug), .Secrets = secrets});
    ASSERT_TRUE(made) << made.error().Text();
    agent = std::move(*made);
  }
  // The order matters: the run is cancelled and joined before the agent is closed, and the folder
  // goes last, when nothing of the agent writes there any more. A test that never called start()
  // has no thread to join.
  void TearDown() override {
    if (runner.joinable()) {
      run_cancel();
      runner.join();
    }
    if (agent) (void)agent->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void start() {
    auto [c, cancel] = WithCancel(Background());
    run_cancel = cancel;
    runner = std::thread([this, c = c] { agent->Run(c); });
    ASSERT_TRUE(eventually([&] { return agent->CurrentSession() != nullptr; }));
    // Waiting for the first pull as well gives the tests a settled starting point for counting
    // later ones.
    ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") >= 1; }));
  }

  // The registry as config.json on disk holds it.
  std::vector<config::LocalFolder> onDisk() {
    // Loads the file afresh, so it shows what was really saved and not what the agent holds in
    // memory. A failed load fails the test and gives an empty list.
    auto file = config::Load(dir);
    EXPECT_TRUE(file);
    return file ? (*file)->FolderList() : std::vector<config::LocalFolder>{};
  }

  size_t publishedFolders() { return tarnel->Config()["watched_folders"].size(); }

  std::filesystem::path dir, scan;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  // Declared before the agent, so it is destroyed after it and outlives the client that talks to
  // it.
  std::unique_ptr<stub::Tarnel> tarnel;
  std::unique_ptr<Agent> agent;
  CancelFunc run_cancel;
  std::thread runner;
};

TEST_F(FolderOps, WithoutASessionEachFailsNotConnectedBeforeAnythingElse) {
  // A plain file, which AddFolder would refuse with its own message. Getting "not connected"
  // instead proves that the missing session is noticed first.
  std::ofstream(dir / "a-file.txt") << "x";
  auto added = agent->WithSession([&](Session& s) {
    return s.AddFolder(Background(), {.Name = "x", .Path = (dir / "a-file.txt").string(), .Channel = "c"});
  });
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "not connected");
  EXPECT_EQ(
      agent->WithSession([&](Session& s) { return s.UpdateFolder(Background(), "f-1", {.KeepDays = 3}); })
          .Text(),
      "not connected");
  EXPECT_EQ(agent->WithSession([&](Session& s) { return s.RemoveFolder(Background(), "f-1"); }).Text(),
            "not connected");
  EXPECT_EQ(tarnel->Http().Requests().size(), 0u);
}

TEST_F(FolderOps, AddChangeAndRemoveActOnTheTarnelAndTheRegistryTogether) {
  start();
  // Taken before the folder is added, because the pull that AddFolder kicks runs on its own and
  // may come at any moment after.
  size_t pulls = tarnel->Http().Count("GET", "config");

  auto added = agent->WithSession([&](Session& s) {
    return s.AddFolder(Background(), {.Name = "Escáner",
                                      .Path = scan.string(),
                                      .Channel = "c-fact",
                                      .Recursive = false,
                                      .AfterSend = "delete",
                                      .KeepDays = 7,
                                      .SettleSeconds = 5});
  });
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_FALSE(added->UUID.empty());
  EXPECT_EQ(added->Channel, "c-fact");
  ASSERT_EQ(publishedFolders(), 1u);
  // No waiting is needed here: AddFolder writes the registry before it returns, and only the pull
  // comes later.
  std::vector<config::LocalFolder> reg = onDisk();
  ASSERT_EQ(reg.size(), 1u);
  // AfterSend "delete" becomes AllowDelete true. AddFolder hands over the path as given, and the
  // entry is expected in its canonical form.
  EXPECT_EQ(reg[0], (config::LocalFolder{.Kind = "watch",
                                         .UUID = added->UUID,
                                         .Path = config::Canonical(scan.string()),
                                         .AllowDelete = true,
                                         .KeepDays = 7,
                                         .Identity = *watch::FolderIdentity(scan.string())}));
  // The configuration is pulled again, and the new folder passes vetting.
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") > pulls; }));
  ASSERT_TRUE(eventually([&] {
    auto held = agent->Held().Remote();
    return held && held->WatchedFolders.size() == 1;
  }));
  EXPECT_EQ(agent->Held().Remote()->WatchedFolders[0].AfterSend, "delete");

  // A change of the after-send action and the keep days reaches the registry;
  // the name lives on the Tarnel alone.
  ASSERT_FALSE(agent->WithSession([&](Session& s) {
    // AfterSend is now "move", so AllowDelete turns false, and KeepDays goes from 7 to 12.
    return s.UpdateFolder(Background(), added->UUID, {.Name = "Otro", .AfterSend = "move", .KeepDays = 12});
  }));
  reg = onDisk();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg[0].AllowDelete);
  EXPECT_EQ(reg[0].KeepDays, 12);
  EXPECT_EQ(tarnel->Config()["watched_folders"][0]["name"], "Otro");

  // A patch without those keys leaves the entry as it is.
  ASSERT_FALSE(agent->WithSession(
      [&](Session& s) { return s.UpdateFolder(Background(), added->UUID, {.IsActive = false}); }));
  // With neither AfterSend nor KeepDays in the patch, UpdateFolder stores the entry back with the
  // values it had.
  EXPECT_EQ(onDisk(), reg);

  // A refused removal changes nothing here.
  tarnel->Http().Script("DELETE", "watched-folders/{uuid}",
                        {stub::Response::Json(403, {{"message", "No."}})});
  // The scripted 403 makes RemoveFolder return before it forgets the folder, so the registry still
  // matches what the Tarnel publishes.
  EXPECT_TRUE(agent->WithSession([&](Session& s) { return s.RemoveFolder(Background(), added->UUID); }));
  EXPECT_EQ(onDisk(), reg);
  // Takes the scripted refusal away, so that the next removal gets through.
  tarnel->Http().Unhandle("DELETE", "watched-folders/{uuid}");

  ASSERT_FALSE(agent->WithSession([&](Session& s) { return s.RemoveFolder(Background(), added->UUID); }));
  EXPECT_EQ(publishedFolders(), 0u);
  EXPECT_TRUE(onDisk().empty());
}

TEST_F(FolderOps, RefusalsRegisterNothing) {
  start();
  std::ofstream(dir / "a-file.txt") << "x";
  auto not_folder = agent->WithSession([&](Session& s) {
    return s.AddFolder(Background(),
                       {.Name = "x", .Path = (dir / "a-file.txt").string(), .Channel = "c-fact"});
  });
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().Text(),
            "«" + (dir / "a-file.txt").string() + "» no es una carpeta de este equipo");
  // The directory check comes before the call to the Tarnel, so no request was made.
  EXPECT_EQ(tarnel->Http().Count("POST", "watched-folders"), 0u);

  tarnel->Http().Script("POST", "watched-folders",
                        {stub::Response::Json(422, {{"message", "Bad channel."}})});
  auto refused = agent->WithSession([&](Session& s) {
    // The path is a real folder, so the local checks pass and the refusal comes from the Tarnel.
    // AddFolder then returns before it registers anything.
    return s.AddFolder(Background(), {.Name = "x", .Path = scan.string(), .Channel = "nope"});
  });
  ASSERT_FALSE(refused);
  // The Tarnel's own error comes through with its status, so a caller can tell it from a local
  // refusal.
  ASSERT_NE(As<api::Error>(refused.error()), nullptr);
  EXPECT_EQ(As<api::Error>(refused.error())->Status, 422);
  EXPECT_TRUE(onDisk().empty());
  // Memory is checked as well as the disk, since an entry added but not saved would show only
  // here.
  EXPECT_TRUE(agent->Cfg().FolderList().empty());
}

TEST_F(FolderOps, ChangingAFolderThisComputerNeverRegisteredLeavesTheRegistryAlone) {
  // Published from the start but without a registry entry on this computer. UpdateFolder finds
  // none to change and creates none, so "delete" reaches the Tarnel without giving leave to delete
  // here.
  tarnel->SetConfigKey("watched_folders", {{{"uuid", "f-far"},
                                            {"name", "Lejos"},
                                            {"path", "/nowhere/here"},
                                            {"channel", "c-fact"},
                                            {"after_send", "move"},
                                            {"keep_days", 30},
                                            {"settle_seconds", 5},
                                            {"is_active", true}}});
  start();
  ASSERT_FALSE(agent->WithSession([&](Session& s) {
    return s.UpdateFolder(Background(), "f-far", {.AfterSend = "delete", .KeepDays = 1});
  }));
  EXPECT_EQ(tarnel->Config()["watched_folders"][0]["after_send"], "delete");
  EXPECT_TRUE(onDisk().empty());
}

}  // namespace
}  // namespace tarnel::agent
