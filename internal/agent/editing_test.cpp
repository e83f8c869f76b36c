// The agent's editing operations against the stand-in Tarnel, with a running
// agent and config.json in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/history/activity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::tarnel::testing::eventually;

// Runs edits of a document through an agent whose thread the tests start and stop, so that having
// a session can be compared with having none. SetUp saves an account and its token before the
// agent is made, and hooks the confirm, open and event callbacks. start() waits for a session,
// startEdit() and finishEdit() go through it, and stop() ends it. The callbacks and the test
// bodies share opened and events under mu, while the history of an edit is read back from the
// agent's store.
class AgentEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::tarnel::testing::MakeTempDir("tarnel-agentedit");
    stub::Seed seed;
    seed.Config = {{"limits", {{"heartbeat_seconds", 60}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);

    auto file = config::Load(dir);
    ASSERT_TRUE(file);
    // The token is stored under the ID that Upsert returns, so the account has to be entered
    // before the secret is set.
    account = (*file)->Upsert({.Tarnel = tarnel->URL(), .Tenant = tarnel->TenantUUID(), .Active = true});
    ASSERT_FALSE((*file)->Save());
    auto secrets = std::make_shared<config::FileSecrets>(dir / "secrets.json", false);
    ASSERT_FALSE(secrets->Set(Background(), account.ID, tarnel->Token()));

    Agent::Options opt{.Log = Logger({log}, Level::Debug), .Secrets = secrets};
    opt.EditConfirm = [](const edit::Request&) { return true; };
    opt.EditOpen = [this](const std::string& path) {
      std::lock_guard lock(mu);
      opened.push_back(path);
      return Error();
    };
    opt.OnEvent = [this](const std::string& kind, const std::any& payload) {
      if (kind != "edit") return;
      std::lock_guard lock(mu);
      events.push_back(std::any_cast<edit::Session>(payload));
    };
    auto made = Agent::New(dir, std::move(opt));
    ASSERT_TRUE(made) << made.error().Text();
    agent = std::move(*made);
  }
  void TearDown() override {
    // Run must have returned before the agent is closed and destroyed, since the runner thread
    // uses it. A test that already stopped the agent passes through here without effect.
    stop();
    if (agent) (void)agent->Close();
    // Released here rather than with the fixture's fields: mu, opened and events are declared
    // after agent and so would be destroyed before it, while its callbacks still refer to them.
    agent.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void start() {
    auto [c, cancel] = WithCancel(Background());
    run_cancel = cancel;
    runner = std::thread([this, c = c] { agent->Run(c); });
    // Without this wait an edit started right after start() could still be answered "not
    // connected".
    ASSERT_TRUE(eventually([&] { return agent->CurrentSession() != nullptr; }));
  }
  // Cancels before joining, as the join would otherwise wait for a Run that nobody told to end.
  // After the join the thread is no longer joinable, which makes a second call harmless.
  void stop() {
    if (runner.joinable()) {
      run_cancel();
      runner.join();
    }
  }
  std::vector<history::Event> logged() {
    auto evs = agent->Store()->Events(account.ID, {std::string(history::KindEdit)}, "", 0);
    // A failed read gives an empty list, so the test fails on its count of entries instead of
    // reading a result that is not there.
    return evs ? *evs : std::vector<history::Event>{};
  }

  fs::path dir;
  config::Account account;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::unique_ptr<stub::Tarnel> tarnel;
  // As the window starts and finishes an edit: through the running session.
  edit::Manager::Started startEdit(const std::string& ref) {
    return agent->WithSession(
        [&](Session& s) { return agent->Features().Edits().Start(s.ctx(), s.client, ref); });
  }
  Error finishEdit(const std::string& id) {
    return agent->WithSession(
        [&](Session& s) { return agent->Features().Edits().Finish(Background(), s.client, id); });
  }

  std::unique_ptr<Agent> agent;
  CancelFunc run_cancel;
  std::thread runner;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<edit::Session> events;
};

// start() is not called, so there is no session to lend its client. Discard and Retry go straight
// to the manager and must accept an ID it does not know.
TEST_F(AgentEditing, WithoutASessionStartAndFinishAreNotConnected) {
  EXPECT_EQ(startEdit("doc:1").Err.Text(), "not connected");
  EXPECT_EQ(finishEdit("doc_1-1").Text(), "not connected");
  agent->Features().Edits().Discard("doc_1-1");
  agent->Features().Edits().Retry("doc_1-1");
  EXPECT_TRUE(agent->Features().Edits().Sessions().empty());
  EXPECT_EQ(tarnel->Http().Count("GET", "edit/{scheme}/{ref}"), 0u);
}

TEST_F(AgentEditing, AnEditingIsLoggedSentAndEndsItsWatchWithTheSession) {
  std::string ref =
      stub::AddEditable(*tarnel, {{"ref", "doc:9"}, {"title", "Presupuesto"}, {"file_name", "p.xlsx"}}, "v1");
  edit::Manager& m = agent->Features().Edits();
  // Shortened before the session starts, so that the edit's watch works in milliseconds and the
  // waits below stay brief.
  m.Poll = 20ms;
  m.Settle = 60ms;
  EXPECT_EQ(m.Dir, dir / "spool");
  EXPECT_EQ(m.Tarnel, tarnel->URL());
  start();

  auto started = startEdit(ref);
  ASSERT_FALSE(started.Err) << started.Err.Text();
  ASSERT_TRUE(started.Session);
  // A copy, so its ID and path can still be used after the edit is discarded.
  edit::Session s = *started.Session;
  EXPECT_EQ(fs::path(s.Path).parent_path().parent_path(), dir / "spool" / "edit");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, std::vector<std::string>{s.Path});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().State, edit::StateEditing);
  }
  auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Ref, s.ID);
  EXPECT_EQ(entries[0].Title, "Presupuesto");
  EXPECT_EQ(entries[0].Target, ref);
  EXPECT_EQ(entries[0].State, edit::StateEditing);
  EXPECT_EQ(entries[0].Str("file_name"), "p.xlsx");

  auto t = fs::last_write_time(s.Path);
  // "v1" and "v2" have the same length, so the size cannot show the change. The temporary stream
  // closes at the end of this statement; the time is then set 2 s past the old one, which shows
  // even where file times are coarse.
  std::ofstream(s.Path, std::ios::trunc) << "v2";
  fs::last_write_time(s.Path, t + 2s);
  ASSERT_TRUE(eventually([&] { return stub::EditVersions(*tarnel, ref).size() == 1; }));
  // Waited for separately, as the Tarnel can hold the upload before the agent has logged it. The
  // seeded "v1" counts as version 1, so the first upload is version 2, and the entry is updated
  // rather than joined by a second one.
  ASSERT_TRUE(eventually([&] {
    auto e = logged();
    return e.size() == 1 && e[0].State == edit::StateUploaded && e[0].Num("version") == 2;
  }));

  // The agent session ends: so does the watch; the editing stays listed.
  stop();
  std::ofstream(s.Path, std::ios::trunc) << "v3";
  fs::last_write_time(s.Path, t + 4s);
  // Something that must not happen cannot be polled for. 300 ms covers 15 polls of 20 ms and five
  // settle times of 60 ms, enough for a live watch to have sent "v3".
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stub::EditVersions(*tarnel, ref).size(), 1u);
  ASSERT_EQ(agent->Features().Edits().Sessions().size(), 1u);
  EXPECT_EQ(finishEdit(s.ID).Text(), "not connected");
  agent->Features().Edits().Discard(s.ID);
  EXPECT_TRUE(agent->Features().Edits().Sessions().empty());
  EXPECT_FALSE(fs::exists(fs::path(s.Path).parent_path()));
}

}  // namespace
}  // namespace tarnel::agent
