// The session's push channel: started from the published configuration,
// restarted when its settings change, and each event routed, against the
// stand-in Tarnel and a real or scripted Pusher-protocol server.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/agent/agent.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/pusher/pusher.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;

using ::tarnel::testing::eventually;

nlohmann::json realtimeTo(uint16_t port, std::string key = "app-key") {
  return {{"channel", "private-agent-42"},
          {"auth_url", "/broadcasting/auth"},
          {"key", std::move(key)},
          {"host", "127.0.0.1"},
          {"port", port},
          {"scheme", "http"},
          {"path", ""}};
}

class AgentRealtime : public ::testing::Test {
 protected:
  void start(nlohmann::json realtime) {
    stub::Seed seed;
    // A heartbeat every second keeps the tests short: the first one waits for two of them.
    seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}, {"realtime", std::move(realtime)}};
    tarnel = std::make_unique<stub::Tarnel>(seed);
    stub::SetBroadcastApp(*tarnel, "app-key", "app-secret");
    dir = ::tarnel::testing::MakeTempDir("tarnel-rt");
    auto secrets = std::make_shared<config::FileSecrets>(dir / "secrets.json", false);
    auto file = config::Load(dir);
    ASSERT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel->URL();
    a.Tenant = tarnel->TenantUUID();
    a.Active = true;
    // Upsert's result replaces the local account because it carries the ID under which the token
    // is stored and the jobs are later looked up.
    a = (*file)->Upsert(a);
    ASSERT_FALSE((*file)->Save());
    accountID = a.ID;
    ASSERT_FALSE(secrets->Set(Background(), a.ID, tarnel->Token()));
    auto made = Agent::New(dir, {.Log = Logger({log}, Level::Debug),
                                 .OnEvent =
                                     [this](const std::string& kind, const std::any&) {
                                       std::lock_guard lock(mu);
                                       events.push_back(kind);
                                     },
                                 .Secrets = secrets});
    ASSERT_TRUE(made) << made.error().Text();
    agent = std::move(*made);
    runner = std::thread([this, c = run.ctx] { agent->Run(c); });
  }
  // A test can end before start() has made the thread, the agent or the folder, so each is
  // checked. Cancelling comes first, since the join waits for Run to return.
  void TearDown() override {
    run.cancel();
    if (runner.joinable()) runner.join();
    if (agent) (void)agent->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // Takes mu itself, so it must not be called with the lock already held.
  bool sawEvent(const std::string& kind) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), kind) != events.end();
  }

  std::unique_ptr<stub::Tarnel> tarnel;
  std::filesystem::path dir;
  std::string accountID;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::unique_ptr<Agent> agent;
  // Made with the fixture, so TearDown can cancel it even when start() was never reached.
  CancelContext run = WithCancel(Background());
  std::thread runner;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(AgentRealtime, AConfigurationWithoutAKeyStartsNoClientUntilOneAddsIt) {
  pusher::ScriptedServer srv;
  start(realtimeTo(srv.Port(), ""));
  // The second heartbeat shows that the session has been up for a while, so the absence of
  // connections comes from the empty key and not from checking too early.
  ASSERT_TRUE(eventually([&] { return tarnel->Heartbeats().size() >= 2; }));
  EXPECT_EQ(srv.Connections(), 0);
  EXPECT_EQ(agent->Held().Realtime(), "disconnected");

  // A later configuration with a key starts it in the same session.
  tarnel->SetConfigKey("realtime", realtimeTo(srv.Port()));
  ASSERT_TRUE(eventually([&] { return agent->Held().Realtime() == "connected"; }));
  EXPECT_EQ(srv.Connections(), 1);
}

TEST_F(AgentRealtime, ChangingOnlyThePortRestartsTheClient) {
  pusher::ScriptedServer first, second;
  start(realtimeTo(first.Port()));
  ASSERT_TRUE(eventually([&] { return agent->Held().Realtime() == "connected"; }));
  tarnel->SetConfigKey("realtime", realtimeTo(second.Port()));
  // Right after the change the state may still read "connected" from the first client. Waiting for
  // the second server's connection first keeps the next check from passing on that old state.
  ASSERT_TRUE(eventually([&] { return second.Connections() == 1; }));
  ASSERT_TRUE(eventually([&] { return agent->Held().Realtime() == "connected"; }));
  // The old client closed its connection and made no second one.
  EXPECT_TRUE(first.WaitFor([&] { return first.CloseCode(1) == 1000; }, 30s));
  EXPECT_EQ(first.Connections(), 1);

  // A refused authorisation does not disconnect the computer.
  tarnel->Http().Script("POST", "/broadcasting/auth",
                        {stub::Response::Json(401, {{"message", "Unauthenticated."}})});
  second.Close(4000, "restart");
  // Each of the two clients had its private channel authorised once, which makes two requests.
  // Closing the second connection leads to a third, the one that meets the scripted 401.
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "/broadcasting/auth") >= 3; }));
  EXPECT_EQ(agent->Held().Connection().State, "online");
  EXPECT_FALSE(sawEvent("disconnected"));
}

TEST_F(AgentRealtime, SoketiEventsPullTheConfigurationAndMirrorJobs) {
  auto s = pusher::Soketi::Start();
  if (!s) PEER_UNAVAILABLE(s.error().Text());
  std::unique_ptr<pusher::Soketi> soketi = std::move(*s);
  start(realtimeTo(soketi->Port(), soketi->App().Key));
  // start() registered the fixture's own app, so Soketi's key and secret have to replace it before
  // the Tarnel can sign for this server.
  stub::SetBroadcastApp(*tarnel, soketi->App().Key, soketi->App().Secret);
  ASSERT_TRUE(eventually([&] { return agent->Held().Realtime() == "connected"; })) << log->Text();

  // Counted before the event, because the session has already pulled its configuration by now;
  // what matters is that the number grows.
  size_t pulls = tarnel->Http().Count("GET", "config");
  ASSERT_FALSE(soketi->Trigger("private-agent-42", "local.config.changed", "{}"));
  EXPECT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") > pulls; }));

  // A job without a UUID is dropped before it is saved or announced. It goes out ahead of the
  // complete job, so the single row and the single "intake" event checked below also show that it
  // left nothing behind.
  ASSERT_FALSE(soketi->Trigger("private-agent-42", "local.intake.updated", R"({"job":{}})"));
  nlohmann::json job = {{"uuid", "0b8c5a7e-0000-4000-8000-0000000000j1"},
                        {"status", "done"},
                        {"file_name", "factura.pdf"},
                        {"bytes", 1234},
                        {"created_at", "2026-12-15T10:00:00Z"}};
  ASSERT_FALSE(
      soketi->Trigger("private-agent-42", "local.intake.updated", nlohmann::json{{"job", job}}.dump()));
  // The job is saved before its event is emitted, so once the event is seen the row can be read
  // without another wait.
  ASSERT_TRUE(eventually([&] { return sawEvent("intake"); }));
  auto rows = agent->Store()->Jobs(accountID, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].UUID, job["uuid"]);
  // Locked only now, after the wait above: sawEvent() takes the same mutex, which is not
  // recursive, and the agent needs it to record the event.
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(events.begin(), events.end(), "intake"), 1);
}

}  // namespace
}  // namespace tarnel::agent
