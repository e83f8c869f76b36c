// The agent against the stand-in Tarnel on loopback, with a real config.json,
// agent.db and secrets file in a temporary folder.
#include "internal/agent/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/agent/features.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/sqlite.hpp"
#include "internal/notice/notice.hpp"
#include "internal/print/queues.hpp"
#include "internal/sysinfo/sysinfo.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;

using ::tarnel::testing::eventually;

// A secret store that fails until told otherwise, then serves from a file.
class FlakySecrets : public config::Secrets {
 public:
  // Takes shared ownership of the real store, so the fixture and this wrapper can both hold it,
  // and a test can write the token before wrapping it.
  explicit FlakySecrets(std::shared_ptr<config::Secrets> inner) : inner_(std::move(inner)) {}
  // Atomic because the test's thread clears it while the agent reads secrets on the thread that
  // runs it.
  std::atomic<bool> failing{true};
  Error Delete(const Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    // A read failure must stay distinct from config::ErrNoToken: the first means "try again", the
    // second "there is no token". The test looks for this exact text in the connection's Error.
    if (failing) return Fail(NewError("credstore: the keyring is locked"));
    return inner_->Get(ctx, key);
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_->Set(ctx, key, value);
  }

 private:
  std::shared_ptr<config::Secrets> inner_;
};

// A secret store whose deletions fail until told otherwise.
class UndeletableSecrets : public config::Secrets {
 public:
  explicit UndeletableSecrets(std::shared_ptr<config::Secrets> inner) : inner_(std::move(inner)) {}
  // While this is true, Get still serves the token. That is the situation under test: a token the
  // Tarnel has refused, still readable because it could not be removed.
  std::atomic<bool> failing{true};
  Error Delete(const Context& ctx, std::string_view key) override {
    if (failing) return NewError("credstore: access denied");
    return inner_->Delete(ctx, key);
  }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return inner_->Get(ctx, key); }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_->Set(ctx, key, value);
  }

 private:
  std::shared_ptr<config::Secrets> inner_;
};

// Runs a real agent on a thread of its own against the stub. A test calls pair(), adjusts opts if
// needed, then make(), start() and stop(), in that order: make() reads opts, and start() needs the
// agent that make() leaves behind.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stub::Seed seed;
    // Heartbeats one second apart, so that tests waiting for a second or third one stay short.
    seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);
    secrets = std::make_shared<config::FileSecrets>(dir.path / "secrets.json", false);
  }
  // Run has to be over before Close, since it uses the agent from the runner thread. Joining also
  // matters by itself: destroying a std::thread that is still joinable terminates the process. The
  // agent is null when a test made none.
  void TearDown() override {
    stop();
    if (agent) (void)agent->Close();
  }

  // Writes config.json with the stand-in's account, and its token unless told not to.
  config::Account pair(bool with_token = true, std::string etag = "") {
    auto file = config::Load(dir.path);
    EXPECT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel->URL();
    a.Tenant = tarnel->TenantUUID();
    a.TenantName = "Oficina Central";
    a.Active = true;
    a.ConfigETag = etag;
    // The returned account replaces the local one because its ID, not set above, is the key under
    // which the token is stored and the one tests look rows up by.
    a = (*file)->Upsert(a);
    // An Error tests true when something failed, so EXPECT_FALSE and ASSERT_FALSE around such
    // calls mean "it worked".
    EXPECT_FALSE((*file)->Save());
    if (with_token) {
      EXPECT_FALSE(secrets->Set(Background(), a.ID, tarnel->Token()));
    }
    return a;
  }

  // Makes the agent with opts, to which it adds the fixture's own.
  void make() {
    // Log, Secrets, the two pauses, OnChange and OnEvent are overwritten here. A test that wants
    // another secret store therefore replaces the `secrets` member, while other options such as
    // NewUploader can be set in opts beforehand.
    opts.Log = Logger({log}, Level::Debug);
    opts.Secrets = secrets;
    // Short pauses, so that the retries of the first pull and of a locked secret store take
    // fractions of a second.
    opts.Timing.FirstPullPause = 50ms;
    opts.Timing.SecretRetry = 100ms;
    // Runs on the agent's threads and dereferences `agent`, which is set once New has returned.
    // The connection is read before mu is taken, so mu is not held during a call into the agent.
    opts.OnChange = [this] {
      ++changes;
      auto c = agent->Held().Connection();
      std::lock_guard lock(mu);
      states.emplace_back(c.State, c.Error);
    };
    opts.OnEvent = [this](const std::string& kind, const std::any&) {
      std::lock_guard lock(mu);
      events.push_back(kind);
    };
    auto a = Agent::New(dir.path, opts);
    // ASSERT macros return from the enclosing function, which therefore has to be void; this is
    // why make() stores the agent in a member and does not return it.
    ASSERT_TRUE(a) << a.error().Text();
    agent = std::move(*a);
  }

  void start() {
    auto [c, cancel] = WithCancel(Background());
    run_cancel = cancel;
    // The context is copied into the thread's closure, because the local one ends with start()
    // while Run goes on using it. The cancel function stays in run_cancel for stop().
    runner = std::thread([this, c = c] { agent->Run(c); });
  }

  // Ends Run; true when it returned within the limit. The limit only catches
  // a hang: a loaded machine under the sanitizers stops an agent slowly.
  bool stop(std::chrono::milliseconds limit = 60s) {
    // Not joinable means never started or already stopped. This makes a second call harmless, such
    // as TearDown's after a test has stopped the agent itself, and lets a test start it again
    // afterwards.
    if (!runner.joinable()) return true;
    run_cancel();
    auto until = std::chrono::steady_clock::now() + limit;
    std::atomic<bool> joined{false};
    // std::thread has no join with a time limit, so a second thread does the joining and raises a
    // flag, while this one polls the flag against the clock.
    std::thread watch([&] {
      runner.join();
      joined = true;
    });
    while (!joined && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Read before the join below, so the result tells whether Run ended within the limit and not
    // merely that it ended. The join cannot be skipped: the watching thread uses locals of this
    // call by reference.
    bool ok = joined;
    watch.join();
    return ok;
  }

  std::string state() { return agent->Held().Connection().State; }
  // Returns a copy made under the lock, so the caller can compare it while the agent goes on
  // adding events.
  std::vector<std::string> eventsSeen() {
    std::lock_guard lock(mu);
    return events;
  }

  ::tarnel::testing::TempDir dir;
  // Members are destroyed from the last to the first, so the agent goes before its options, log,
  // secret store and stub, and the temporary folder above goes last, once its files are no longer
  // in use.
  std::unique_ptr<stub::Tarnel> tarnel;
  std::shared_ptr<config::Secrets> secrets;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  Agent::Options opts;
  std::unique_ptr<Agent> agent;
  // Atomic, since tests read it without taking mu.
  std::atomic<int> changes{0};
  // Guards events and states, which the agent's callbacks fill from its own threads.
  std::mutex mu;
  std::vector<std::string> events;
  // State and error text at each change, in order. It lets a test find a state that a later change
  // has already replaced.
  std::vector<std::pair<std::string, std::string>> states;
  CancelFunc run_cancel;
  std::thread runner;
};

using AgentLoop = AgentFixture;

TEST_F(AgentLoop, WithoutAnAccountItIsNotPairedAndSendsNothing) {
  make();
  // The state is settled by New alone, before Run has had a pass.
  EXPECT_EQ(state(), StateNotPaired);
  start();
  // Leaves time for Run's first pass, so that a change it might report falls into `before` and is
  // not blamed on the wake.
  std::this_thread::sleep_for(100ms);
  int before = changes;
  agent->Wake();  // reads the file again and sleeps again, with no change
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(), StateNotPaired);
  EXPECT_EQ(changes, before);
  EXPECT_EQ(tarnel->Http().Requests().size(), 0u);
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, AnAccountWithoutTokenIsDisconnectedAndSendsNothing) {
  pair(false);
  make();
  // With an account on file the agent begins offline. It turns disconnected once Run has looked
  // for the token and found none, hence the wait after start().
  EXPECT_EQ(state(), StateOffline);
  start();
  ASSERT_TRUE(eventually([&] { return state() == StateDisconnected; }));
  EXPECT_EQ(agent->Held().Connection().Error, TextNoToken);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tarnel->Http().Requests().size(), 0u);
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, AFailingSecretStoreIsRetriedNotTakenForAMissingToken) {
  pair();
  // pair() has already put the token in the inner store, so what fails is reading it, not its
  // presence.
  auto flaky = std::make_shared<FlakySecrets>(secrets);
  secrets = flaky;
  make();
  start();
  ASSERT_TRUE(
      eventually([&] { return agent->Held().Connection().Error == "credstore: the keyring is locked"; }));
  // Offline and not disconnected: an unreadable store says nothing about whether the computer is
  // still paired.
  EXPECT_EQ(state(), StateOffline);
  // Nothing wakes the agent here. It has to come online by its own retry, which make() set to 100
  // ms.
  flaky->failing = false;
  EXPECT_TRUE(eventually([&] { return state() == StateOnline; }));
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, TheFirstPullIsForcedAndTheFirstHeartbeatIsExact) {
  // An ETag left by an earlier session. A conditional pull would send it, so its absence from the
  // first request shows that the pull is forced.
  pair(true, "\"cfg-0\"");
  make();
  start();
  ASSERT_TRUE(tarnel->Http().WaitForRequests(2, 10s));
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  std::vector<stub::Request> pulls = tarnel->Http().RequestsTo("GET", "config");
  ASSERT_FALSE(pulls.empty());
  EXPECT_FALSE(pulls[0].HasHeader("If-None-Match"));
  EXPECT_EQ(pulls[0].Header("Authorization"), "Bearer " + tarnel->Token());
  EXPECT_EQ(pulls[0].Header("X-Tenant"), tarnel->TenantUUID());

  // An ordered object, because the body is compared as text further down: the order of these
  // assignments is the order of fields the heartbeat must have.
  json::Ordered want = json::Ordered::object();
  want["agent_version"] = "1.5.0";
  // The system's version and the machine's ID are left out of the heartbeat when they cannot be
  // told, rather than sent empty.
  if (!sysinfo::OSVersion().empty()) want["os_version"] = sysinfo::OSVersion();
  if (!sysinfo::MachineID().empty()) want["machine_id"] = sysinfo::MachineID();
  want["paused"] = false;
  want["queue"] = 0;
  want["sent_today"] = 0;
  want["errors"] = 0;
  // The configuration published no printer: the person's choice is seeded
  // empty, so the list is there and empty.
  want["printers"] = json::Ordered::array();
  EXPECT_EQ(tarnel->Http().RequestsTo("POST", "devices/heartbeat")[0].Body, json::DumpCompact(want));

  EXPECT_EQ(state(), StateOnline);
  // The ETag that came with the pull is now both in memory and, as checked below, in config.json,
  // where it replaces "cfg-0".
  EXPECT_EQ(agent->Held().ETag(), tarnel->ETag());
  ASSERT_TRUE(agent->Held().Remote());
  EXPECT_EQ(agent->Held().Remote()->ConfigVersion, tarnel->ConfigVersion());
  // The ETag is kept for the account, so that the next session's pulls can send it.
  auto file = config::Load(dir.path);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Active()->ConfigETag, tarnel->ETag());
  EXPECT_NE(log->Text().find("msg=\"config applied\" version=1 channels=0 folders=0"), std::string::npos)
      << log->Text();
  // Heartbeats go on at the published period.
  EXPECT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 3; }));
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, EveryFeatureLoopOfAPersonsSessionStarts) {
  pair();
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // Every feature of the session but the virtual printer, which has no loop.
  std::vector<std::string_view> loops;
  // The names come from the agent's own list, so a feature added there is checked here without
  // touching the test.
  for (const NamedFeature& f : SessionFeatures()) {
    if (f.Name != "printer") loops.push_back(f.Name);
  }
  // Each loop logs its start from its own task, which may run a little after the heartbeat.
  eventually([&] {
    // The outcome of this wait is not asserted. If time runs out, the checks after it run anyway
    // and name the loop that is missing.
    std::string t = log->Text();
    for (std::string_view loop : loops) {
      // These two features are in the list but must not start a loop in this session, so waiting
      // for their log line would use up the whole limit.
      bool service_only = loop == "print_log" || loop == "fix_orders";
      if (!service_only && t.find("msg=\"loop started\" loop=" + std::string(loop)) == std::string::npos)
        return false;
    }
    return true;
  });
  std::string text = log->Text();
  for (std::string_view loop : loops) {
    bool service_only = loop == "print_log" || loop == "fix_orders";
    // Compares two booleans, so it fails both when an ordinary loop is missing from the log and
    // when one of the two service loops is there.
    EXPECT_EQ(text.find("msg=\"loop started\" loop=" + std::string(loop)) != std::string::npos, !service_only)
        << loop;
  }
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ADifferentVersionInTheHeartbeatReplyPullsWithTheETag) {
  pair();
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // Scripted after the first heartbeat, so the session already holds version 1. The reply's "999"
  // differs from it, which makes the session pull again without being told to by the test.
  tarnel->Http().Script(
      "POST", "devices/heartbeat",
      {stub::Response::Json(200, {{"config_version", "999"}, {"server_time", stub::Tarnel::now()}})});
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") >= 2; }));
  // Index 1 is the pull the heartbeat caused. Unlike the forced one at index 0 it is conditional,
  // since a configuration is now held to fall back on.
  stub::Request second = tarnel->Http().RequestsTo("GET", "config")[1];
  EXPECT_EQ(second.Header("If-None-Match"), tarnel->ETag());
  EXPECT_EQ(state(), StateOnline);
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, AnEqualVersionAsksForNothing) {
  pair();
  make();
  start();
  // The third heartbeat means that earlier replies, carrying the version already held, have been
  // dealt with. The single pull counted below is the one at the start.
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 3; }));
  EXPECT_EQ(tarnel->Http().Count("GET", "config"), 1u);
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ARefusedFirstPullDisconnectsBeforeAnythingStarts) {
  config::Account acct = pair();
  // Revoked before Run begins, so the very first request, the pull, is the one refused.
  tarnel->RevokeToken();
  make();
  start();
  ASSERT_TRUE(eventually([&] { return !eventsSeen().empty(); }));
  // The whole list is compared: the refusal must be told once, not once for each pass.
  EXPECT_EQ(eventsSeen(), std::vector<std::string>{"disconnected"});
  // The token is deleted, which is what makes the next pass report TextNoToken instead of trying
  // it again.
  EXPECT_TRUE(Is(secrets->Get(Background(), acct.ID).error(), config::ErrNoToken));
  // The next pass finds no token.
  ASSERT_TRUE(eventually([&] { return agent->Held().Connection().Error == TextNoToken; }));
  EXPECT_EQ(state(), StateDisconnected);
  EXPECT_EQ(tarnel->Http().Count("POST", "devices/heartbeat"), 0u);
  // The first pull is decided before the feature loops are launched, so a refused one leaves no
  // trace of them in the log.
  EXPECT_EQ(log->Text().find("loop started"), std::string::npos);
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ARefusedHeartbeatDisconnects) {
  config::Account acct = pair();
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // The session is running by now, so the refusal reaches it through one of its later requests.
  // The outcome must match that of a refused first pull, and the session must be gone as well.
  tarnel->RevokeToken();
  ASSERT_TRUE(eventually([&] { return agent->Held().Connection().Error == TextNoToken; }));
  EXPECT_TRUE(Is(secrets->Get(Background(), acct.ID).error(), config::ErrNoToken));
  EXPECT_EQ(eventsSeen(), std::vector<std::string>{"disconnected"});
  EXPECT_FALSE(agent->CurrentSession());
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ARefusedTokenThatCannotBeDeletedIsNeverSentAgainAndGoesOnceTheStoreLetsIt) {
  config::Account acct = pair();
  // Get still works through this wrapper, so a pass that merely read the store would find the
  // refused token and could start a session with it.
  auto stuck = std::make_shared<UndeletableSecrets>(secrets);
  secrets = stuck;
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  tarnel->RevokeToken();
  ASSERT_TRUE(eventually([&] { return !eventsSeen().empty(); }));
  ASSERT_TRUE(eventually(
      [&] { return log->Text().find("the refused token could not be deleted") != std::string::npos; }));
  // The copy is still stored, but no session starts with it again. A request
  // the ending session already had in flight may still land: wait for the
  // requests to settle before counting.
  size_t requests = tarnel->Http().Requests().size();
  // Two equal counts 150 ms apart are taken as settled. The loop gives up after 20 rounds, about 3
  // seconds, and the check below then works from the last count.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(150ms);
    size_t now = tarnel->Http().Requests().size();
    if (now == requests) break;
    requests = now;
  }
  // Four times the 100 ms SecretRetry, so that a session wrongly started with the refused token
  // would show up as extra requests.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(tarnel->Http().Requests().size(), requests);
  EXPECT_EQ(state(), StateDisconnected);
  // The token is still there to be read, which shows that the silence comes from the agent
  // remembering the refusal and not from the store being empty.
  EXPECT_EQ(secrets->Get(Background(), acct.ID).value(), tarnel->Token());
  EXPECT_EQ(eventsSeen(), std::vector<std::string>{"disconnected"});

  // No wake here either: the agent has to try the deletion again by itself. The error becomes
  // TextNoToken when the token is really gone.
  stuck->failing = false;
  ASSERT_TRUE(eventually([&] { return agent->Held().Connection().Error == TextNoToken; }));
  EXPECT_TRUE(Is(secrets->Get(Background(), acct.ID).error(), config::ErrNoToken));
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ThreeFailedPullsLeaveItOfflineAndALaterPullSendsNoETag) {
  // The account keeps the Tarnel's current ETag; without a configuration
  // held, sending it would only earn a "not modified".
  pair(true, tarnel->ETag());
  // A single reply is scripted, yet it answers all the attempts at the start and goes on until
  // Unhandle below gives the route back to the stub.
  tarnel->Http().Script("GET", "config", {stub::Response::Json(422, {{"message", "Broken configuration."}})});
  // A pull asked for by a heartbeat may still meet the broken reply; the next
  // heartbeat asks again.
  opts.Timing.DefaultHeartbeat = 200ms;
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // Three attempts came before the first heartbeat; the heartbeat's reply may
  // already have asked for another by now.
  size_t before_heartbeat = 0;
  // The requests are in order of arrival, so stopping at the first heartbeat counts just the
  // attempts made at the start.
  for (const stub::Request& r : tarnel->Http().Requests()) {
    if (r.Method == "POST" && r.Route == "devices/heartbeat") break;
    if (r.Method == "GET" && r.Route == "config") ++before_heartbeat;
  }
  EXPECT_EQ(before_heartbeat, 3u);
  {
    std::lock_guard lock(mu);
    bool seen = false;
    // Searches the recorded states, because by now the heartbeat may have put the agent online
    // again and the current state would no longer show the failure.
    for (const auto& [st, err] : states)
      seen = seen || (st == StateOffline && err.ends_with("Broken configuration."));
    EXPECT_TRUE(seen);
  }
  // The heartbeat that followed set it online again and, with no
  // configuration held, asked for one.
  tarnel->Http().Unhandle("GET", "config");
  ASSERT_TRUE(eventually([&] { return agent->Held().Remote() != nullptr; }));
  std::vector<stub::Request> pulls = tarnel->Http().RequestsTo("GET", "config");
  ASSERT_GE(pulls.size(), 4u);
  // Indexes 0 to 2 are the attempts at the start; from 3 on the pulls come from heartbeats. Such
  // pulls are normally conditional, but with no configuration held a "not modified" would leave
  // the agent with none.
  for (size_t i = 3; i < pulls.size(); ++i) EXPECT_FALSE(pulls[i].HasHeader("If-None-Match")) << i;
  EXPECT_EQ(state(), StateOnline);
  EXPECT_TRUE(stop());
}

// A configuration the agent cannot read is the Tarnel's answer, not a lost
// connection: it stays online, keeps what it had and says why at WARN.
TEST_F(AgentLoop, ARefusedConfigurationIsLoggedAndTheTarnelStaysReachable) {
  pair(true, "");
  // A successful reply in well-formed JSON whose period is text and not a number, so it is the
  // reading of the configuration that fails, not the request.
  tarnel->Http().Script("GET", "config",
                        {stub::Response::Json(200, {{"limits", {{"heartbeat_seconds", "soon"}}}})});
  make();
  start();
  ASSERT_TRUE(eventually([&] {
    return log->Text().find(
               "level=WARN msg=\"config: the Tarnel's configuration was refused; the previous one "
               "is kept\"") != std::string::npos;
  })) << log->Text();
  // The log must name the field at fault, so that whoever publishes the configuration can find it.
  EXPECT_NE(log->Text().find("limits.heartbeat_seconds"), std::string::npos) << log->Text();
  // The first heartbeat goes once the start's pulls are over: whatever they
  // concluded has been told by then.
  ASSERT_TRUE(eventually([&] { return !tarnel->Http().RequestsTo("POST", "devices/heartbeat").empty(); }));
  {
    std::lock_guard lock(mu);
    // Checks each state recorded since the start and not just the last, as a brief spell offline
    // would be wrong too.
    for (const auto& [st, err] : states) EXPECT_NE(st, StateOffline) << err;
  }
  // Nothing was held before, so the "previous one" that is kept is no configuration at all.
  EXPECT_EQ(agent->Held().Remote(), nullptr);
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, StoppingEndsTheSessionAndJoinsItsTasks) {
  pair();
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // Keeping a reference lets the test ask the session whether it is done after the agent has let
  // go of it.
  std::shared_ptr<Session> s = agent->CurrentSession();
  ASSERT_TRUE(s);
  EXPECT_TRUE(stop());
  EXPECT_TRUE(s->Done());
  EXPECT_FALSE(agent->CurrentSession());
}

TEST_F(AgentLoop, AWakeEndsTheSessionAndStartsANewOne) {
  pair();
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // Holding the first session also keeps its address from being reused, so a different pointer
  // below can only be a new session.
  std::shared_ptr<Session> first = agent->CurrentSession();
  agent->Wake();
  agent->Wake();
  ASSERT_TRUE(eventually([&] {
    // Null while one session has ended and the next has not begun, hence the check before
    // comparing.
    auto s = agent->CurrentSession();
    return s && s != first;
  }));
  EXPECT_TRUE(first->Done());
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") >= 2; }));
  // Each session starts with a forced pull.
  EXPECT_FALSE(tarnel->Http().RequestsTo("GET", "config")[1].HasHeader("If-None-Match"));
  // Time for a second restart to show itself, if the two wakes had been queued one after the other
  // instead of merged.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tarnel->Http().Count("GET", "config"), 2u);  // two wakes, one restart
  EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ARefreshKickedDuringAPullMakesExactlyOneMore) {
  pair();
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // Keep the heartbeat from asking for pulls of its own.
  std::string version = tarnel->ConfigVersion();
  // Each reply now takes 300 ms, which leaves room for the refreshes below to arrive while a pull
  // is still waiting for its answer.
  tarnel->Http().Handle("GET", "config", [&](const stub::Request&) {
    return stub::Response::Json(200, tarnel->Config()).With("ETag", tarnel->ETag()).After(300ms);
  });
  agent->Refresh();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") >= 2; }));
  // Three kicks during the second pull must merge into one more. With the pull at the start and
  // the one from the first Refresh, that gives 1 + 1 + 1 = 3.
  agent->Refresh();
  agent->Refresh();
  agent->Refresh();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") >= 3; }));
  std::this_thread::sleep_for(1200ms);  // a fourth pull would have been asked by now
  EXPECT_EQ(tarnel->Http().Count("GET", "config"), 3u);
  // The published version has not moved, so no heartbeat had a reason of its own to pull and the
  // count comes from the refreshes alone.
  EXPECT_EQ(version, tarnel->ConfigVersion());
  EXPECT_TRUE(stop());
}

using AgentHeartbeat = AgentFixture;

TEST_F(AgentHeartbeat, CountsTheAccountsRowsAndTodaysJobs) {
  config::Account acct = pair();
  // The rows must stay as they are written: no engine retries them.
  opts.NewUploader = [](const UploaderParams& p) { return IdleUploader(p); };
  make();
  // The rows are written straight into the agent's own store before it starts, so the first
  // heartbeat already has to count them.
  history::Store& st = *agent->Store();
  SysTime now = Now();
  int n = 0;
  auto row = [&](std::string_view state, const std::string& account) {
    // The counter gives each row a path of its own; the same path observed twice could be taken
    // for the same file.
    auto it = st.Observe(account, "f1", "/in/file" + std::to_string(++n), 10,
                         std::chrono::floor<std::chrono::milliseconds>(now));
    ASSERT_TRUE(it);
    // Observe leaves a new row as seen, so that state needs no further step.
    if (state != history::StateSeen) {
      ASSERT_FALSE(st.SetState(it->ID, state, "", SysTime{}));
    }
  };
  for (int i = 0; i < 3; ++i) row(history::StateSeen, acct.ID);
  row(history::StateQueued, acct.ID);
  row(history::StateError, acct.ID);
  row(history::StateError, acct.ID);
  row(history::StateSent, acct.ID);
  row(history::StateRejected, acct.ID);
  // Belongs to another account and must not be counted, although its state would qualify.
  row(history::StateQueued, "other|tenant");
  SysTime midnight = startOfDay(now);
  auto job = [&](std::string uuid, std::string status, SysTime at) {
    history::Job j;
    j.UUID = std::move(uuid);
    j.AccountID = acct.ID;
    j.Status = std::move(status);
    j.ReceivedAt = at;
    ASSERT_FALSE(st.SaveJob(j));
  };
  // The day begins at local midnight, inclusive: j1, exactly at midnight, counts, and j4, a minute
  // earlier, does not. j5 and j6 are today's but failed or were rejected. That leaves j1, j2 and
  // j3, hence 3.
  job("j1", "done", midnight);
  job("j2", "received", midnight + 1h);
  job("j3", "processing", now);
  job("j4", "done", midnight - 1min);
  job("j5", "error", now);
  job("j6", "rejected", now);
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  json::Value hb = json::Parse(tarnel->Http().RequestsTo("POST", "devices/heartbeat")[0].Body).value();
  // The queue is what still has to go out: 3 seen + 1 queued + 2 in error = 6. The rows in error
  // are thus counted twice, here and under errors; the sent and rejected ones in neither.
  EXPECT_EQ(hb["queue"], 6);
  EXPECT_EQ(hb["errors"], 2);
  EXPECT_EQ(hb["sent_today"], 3);
  EXPECT_TRUE(stop());
}

TEST_F(AgentHeartbeat, JobsThatCouldNotBeSavedAreAskedForAgainByTheNextSession) {
  config::Account acct = pair();
  {
    // The stub answers requests from other threads, so its state is changed under its own lock.
    std::lock_guard lock(tarnel->state().mu);
    for (const char* uuid : {"j-1", "j-2"}) {
      tarnel->state().jobs.push_back({{"uuid", uuid},
                                      {"status", "done"},
                                      {"file_name", std::string(uuid) + ".pdf"},
                                      {"bytes", 10},
                                      {"created_at", "2026-12-01T10:00:00Z"},
                                      {"updated_at", "2026-12-01T10:00:00Z"}});
    }
  }
  make();
  // The store refuses the second job, as a full disk would.
  auto db = history::Database::Open((dir.path / "agent.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  // The trigger lives in the database file, so it also applies to the agent's own connection. It
  // aborts the insert of j-2 alone and lets j-1 through.
  ASSERT_FALSE(
      db->Exec("CREATE TRIGGER refuse_j2 BEFORE INSERT ON jobs WHEN NEW.uuid = 'j-2' "
               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  // The key under which the store keeps how far this account's jobs have been fetched.
  const std::string cursor = "jobs_since:" + acct.ID;
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  // Checked without waiting: the session goes through the jobs before its first heartbeat, so the
  // log line has to be there already.
  EXPECT_NE(log->Text().find("msg=\"jobs: a job could not be saved\" job=j-2"), std::string::npos)
      << log->Text();
  EXPECT_EQ(agent->Store()->Jobs(acct.ID, 10).value().size(), 1u);
  // One job saved and the cursor still empty. Moving it forward would make the next request ask
  // for newer jobs only, and j-2 would be lost.
  EXPECT_EQ(agent->Store()->GetMeta(cursor).value(), "");

  ASSERT_FALSE(db->Exec("DROP TRIGGER refuse_j2;"));
  agent->Wake();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "jobs") >= 2; }));
  // Without `since` the new session asks for the whole list. It receives j-1 a second time, and
  // the total of 2 below shows that this makes no duplicate.
  EXPECT_FALSE(tarnel->Http().RequestsTo("GET", "jobs")[1].RawQuery.contains("since"));
  EXPECT_TRUE(eventually([&] { return agent->Store()->Jobs(acct.ID, 10).value().size() == 2u; }));
  EXPECT_TRUE(eventually([&] { return !agent->Store()->GetMeta(cursor).value().empty(); }));
  EXPECT_TRUE(stop());
}

TEST(AgentSessionDay, StartOfDayIsLocalMidnight) {
  SysTime t = Now();
  SysTime m = startOfDay(t);
  timeutil::LocalParts p = timeutil::Local(m);
  EXPECT_EQ(p.hour, 0);
  EXPECT_EQ(p.minute, 0);
  EXPECT_EQ(p.second, 0);
  EXPECT_LE(m, t);
  // 25 hours and not 24, because the day on which the clocks go back is an hour longer.
  EXPECT_GT(m, t - 25h);
  // Midnight belongs to the day it begins, so applying the function twice changes nothing.
  EXPECT_EQ(startOfDay(m), m);
}

// A watcher that records what it was given.
class FakeWatcher : public FolderWatcher {
 public:
  explicit FakeWatcher(WatchFolder f) : folder_(std::move(f)) {}
  void Run(const Context& ctx) override {
    // True exactly while Run is blocked on its context, so a test can tell a watcher that was
    // started from one that was merely made, and see when it is cancelled.
    running = true;
    ctx.Wait();
    running = false;
  }
  void Update(const WatchFolder& f) override {
    std::lock_guard lock(mu_);
    folder_ = f;
    // Raised while the lock is held, so a test that sees the count go up and then calls Folder()
    // gets the new folder and not the old one.
    ++updates;
  }
  WatchFolder Folder() const override {
    std::lock_guard lock(mu_);
    return folder_;
  }
  WatcherState State() const override { return {"active", ""}; }
  Result<int64_t> PurgeSent(SysTime) override { return 0; }
  std::atomic<bool> running{false};
  std::atomic<int> updates{0};

 private:
  mutable std::mutex mu_;
  WatchFolder folder_;
};

// Hands the agent a watcher that the test keeps seeing after the agent let go of it.
class SharedWatcher : public FolderWatcher {
 public:
  // The agent owns its watchers through unique_ptr and destroys them when it drops them. This thin
  // wrapper is what it destroys, while the FakeWatcher behind it lives on in the test's map.
  explicit SharedWatcher(std::shared_ptr<FakeWatcher> w) : w_(std::move(w)) {}
  void Run(const Context& ctx) override { w_->Run(ctx); }
  void Update(const WatchFolder& f) override { w_->Update(f); }
  WatchFolder Folder() const override { return w_->Folder(); }
  WatcherState State() const override { return w_->State(); }
  Result<int64_t> PurgeSent(SysTime t) override { return w_->PurgeSent(t); }

 private:
  std::shared_ptr<FakeWatcher> w_;
};

using AgentSession = AgentFixture;

TEST_F(AgentSession, AppliesOneWatcherPerFolderAndDropsTheOnesNoLongerPublished) {
  std::filesystem::create_directories(dir.path / "a");
  std::filesystem::create_directories(dir.path / "b");
  // The same canonical path goes into the published folder and the registry, so that the two
  // match.
  std::string pa = config::Canonical((dir.path / "a").string());
  std::string pb = config::Canonical((dir.path / "b").string());
  // Published with 30 keep days, while the registry below says 45, so that the test can tell which
  // of the two wins.
  nlohmann::json f1 = {{"uuid", "f-1"},     {"name", "Facturas"}, {"path", pa},         {"channel", "c-1"},
                       {"is_active", true}, {"keep_days", 30},    {"settle_seconds", 5}};
  nlohmann::json f2 = {
      {"uuid", "f-2"}, {"name", "Albaranes"}, {"path", pb}, {"channel", "c-1"}, {"is_active", false}};
  tarnel->Publish({{"limits", {{"heartbeat_seconds", 1}}}, {"watched_folders", {f1, f2}}});
  config::Account acct = pair();
  {
    // Only folders this computer registered are watched, with the registry's keep days.
    auto file = config::Load(dir.path);
    ASSERT_TRUE(file);
    (*file)->AllowFolder({.Kind = "watch", .Path = pa, .KeepDays = 45});
    (*file)->AllowFolder({.Kind = "watch", .Path = pb});
    ASSERT_FALSE((*file)->Save());
  }
  std::mutex made_mu;
  std::map<std::string, std::shared_ptr<FakeWatcher>> made;
  // Called from the agent's side, so the map needs its lock. It and the map are locals captured by
  // reference, which is one reason to stop the agent before the test returns.
  opts.NewWatcher = [&](const WatcherParams& p) -> std::unique_ptr<FolderWatcher> {
    auto w = std::make_shared<FakeWatcher>(p.Folder);
    std::lock_guard lock(made_mu);
    made[p.Folder.UUID] = w;
    return std::make_unique<SharedWatcher>(w);
  };
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  {
    std::lock_guard lock(made_mu);
    ASSERT_EQ(made.size(), 2u);
    WatchFolder got = made["f-1"]->Folder();
    EXPECT_EQ(got.AccountID, acct.ID);
    EXPECT_EQ(got.Name, "Facturas");
    // The registry's 45, not the published 30.
    EXPECT_EQ(got.KeepDays, 45);
    EXPECT_EQ(got.Path, pa);
    EXPECT_EQ(got.SettleSeconds, 5);
    EXPECT_TRUE(got.IsActive);
    EXPECT_FALSE(made["f-2"]->Folder().IsActive);  // inactive folders are watched too
  }
  json::Value hb = json::Parse(tarnel->Http().RequestsTo("POST", "devices/heartbeat")[0].Body).value();
  ASSERT_TRUE(hb.contains("folders"));
  EXPECT_EQ(hb["folders"].size(), 2u);
  // A pointer of its own, so the waits below can read this watcher without going through the map.
  auto w2 = made["f-2"];
  EXPECT_TRUE(eventually([&] { return made["f-1"]->running && w2->running; }));

  f2["name"] = "Albaranes 2025";
  // The new configuration renames f-2 and no longer has f-1. The test neither wakes nor refreshes
  // the agent, so the running session has to pick the change up by itself.
  tarnel->Publish({{"limits", {{"heartbeat_seconds", 1}}}, {"watched_folders", {f2}}});
  // The watcher made at the start receives the change through Update. Had it been replaced by a
  // new one, this count would stay at 0.
  ASSERT_TRUE(eventually([&] { return w2->updates > 0; }));
  EXPECT_EQ(w2->Folder().Name, "Albaranes 2025");
  std::shared_ptr<Session> s = agent->CurrentSession();
  ASSERT_TRUE(s);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(made_mu);
    return !made["f-1"]->running;
  }));
  EXPECT_TRUE(w2->running);
  EXPECT_TRUE(stop());
}

TEST_F(AgentSession, ARefusalSeenByAReplacedSessionLeavesTheNewTokenAndTheState) {
  config::Account acct = pair();
  // Each session's refusal as its upload engine would tell it, in the order
  // the sessions were made.
  std::mutex hooks_mu;
  std::vector<std::function<void()>> refusals;
  // Notes the session's hook and then builds the uploader with UploaderOf, so the sessions work as
  // usual while the test can fire a refusal whenever it wants.
  opts.NewUploader = [&](const UploaderParams& p) {
    {
      std::lock_guard lock(hooks_mu);
      refusals.push_back(p.OnDisconnected);
    }
    return UploaderOf(p);
  };
  // Returns a copy, so the lock is released before the hook runs. at() throws if that session was
  // never made.
  auto refusal = [&](size_t i) {
    std::lock_guard lock(hooks_mu);
    return refusals.at(i);
  };
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Heartbeats().size() >= 1; }));
  // A session the window still holds after its run ended.
  std::shared_ptr<Session> first = agent->CurrentSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(stop());
  // Paired again since: the Tarnel and the store hold a new token.
  {
    std::lock_guard lock(tarnel->state().mu);
    // The stub must expect the new token as well, or the second session would be refused for real.
    tarnel->state().seed.Token = "new-token";
  }
  ASSERT_FALSE(secrets->Set(Background(), acct.ID, "new-token"));
  // Heartbeats of the first session are still on record, so the wait below asks for one more than
  // these.
  const size_t beats = tarnel->Heartbeats().size();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Heartbeats().size() > beats; }));

  // The first session's refusal concerns the old token. Acting on it would delete the new one and
  // disconnect a computer that has just been paired again.
  refusal(0)();
  EXPECT_EQ(secrets->Get(Background(), acct.ID).value(), "new-token");
  EXPECT_EQ(state(), StateOnline);
  EXPECT_TRUE(eventsSeen().empty());
  // The running session's own refusal takes its token.
  refusal(1)();
  EXPECT_TRUE(Is(secrets->Get(Background(), acct.ID).error(), config::ErrNoToken));
  EXPECT_EQ(eventsSeen(), std::vector<std::string>{"disconnected"});
  ASSERT_TRUE(eventually([&] { return agent->Held().Connection().Error == TextNoToken; }));
  EXPECT_TRUE(stop());
}

// A shared queue whose printer takes a held-job code, answers over plain IPP
// and lies away from this network is warned about in the window and in the
// heartbeat; a queue on this network, or one not shared, is not.
TEST_F(AgentHeartbeat, WarnsOfASharedPrinterThatWouldGetAPinInTheClear) {
  tarnel->Publish({{"limits", {{"heartbeat_seconds", 1}}},
                   {"printers", {{{"name", "Sede Centro"}}, {{"name", "Sala"}}}}});
  pair();
  // Stands in for the computer's printers. All three queues take a PIN over plain IPP and differ
  // in the rest: "Sala" has a private address, and "Ajena" has a public one but is not among the
  // published printers. Only "Sede Centro" meets every condition.
  opts.Enumerate = [] {
    auto queue = [](std::string name, std::string uri) {
      print::Info q{.Name = std::move(name), .Kind = "laser", .Default = false, .Capabilities = {}};
      q.Capabilities.Pin = true;
      q.Capabilities.URI = std::move(uri);
      return q;
    };
    return std::vector<print::Info>{queue("Sede Centro", "ipp://impresora.sede.example.com/ipp/print"),
                                    queue("Sala", "ipp://192.168.1.20/ipp/print"),
                                    queue("Ajena", "ipp://203.0.113.7/ipp/print")};
  };
  make();
  start();
  const std::string want = notice::Text(notice::PrinterPinInTheClear, {{"printer", "Sede Centro"}});
  // Gives a null value while there is no heartbeat or its body cannot be parsed. contains() is
  // false on null, so the wait simply goes on.
  auto last_beat = [&] {
    auto beats = tarnel->Http().RequestsTo("POST", "devices/heartbeat");
    return beats.empty() ? json::Value() : json::Parse(beats.back().Body).value_or(json::Value());
  };
  ASSERT_TRUE(eventually([&] { return last_beat().contains("notices"); })) << last_beat().dump();
  // Compares the whole list, so a notice about either of the other two queues would fail it.
  EXPECT_EQ(last_beat()["notices"], (json::Value{want}));
  EXPECT_EQ(agent->Snapshot().Notices, (std::optional<std::vector<std::string>>{{want}}));
  EXPECT_TRUE(stop());
}

TEST_F(AgentHeartbeat, CarriesTheNoticesOfFoldersThisComputerDidNotRegister) {
  // The path is neither created nor entered in this computer's registry, so being published is all
  // this folder has.
  nlohmann::json f = {{"uuid", "f-9"},
                      {"name", "Nóminas"},
                      {"path", (dir.path / "nowhere").string()},
                      {"channel", "c-1"},
                      {"is_active", true}};
  tarnel->Publish({{"limits", {{"heartbeat_seconds", 1}}}, {"watched_folders", {f}}});
  pair();
  std::atomic<int> watchers{0};
  opts.NewWatcher = [&](const WatcherParams& p) -> std::unique_ptr<FolderWatcher> {
    ++watchers;
    return std::make_unique<FakeWatcher>(p.Folder);
  };
  make();
  start();
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 1; }));
  json::Value hb = json::Parse(tarnel->Http().RequestsTo("POST", "devices/heartbeat")[0].Body).value();
  ASSERT_TRUE(hb.contains("notices")) << hb.dump();
  ASSERT_EQ(hb["notices"].size(), 1u);
  EXPECT_NE(hb["notices"][0].get<std::string>().find("Nóminas"), std::string::npos) << hb.dump();
  // With no folder being watched the field is left out altogether, not sent as an empty list.
  EXPECT_FALSE(hb.contains("folders"));
  EXPECT_EQ(watchers, 0);
  ASSERT_TRUE(agent->Held().Remote());
  // The folder is also taken out of the configuration the agent holds, so whatever reads it from
  // there does not see the folder either. The notice is what remains of it.
  EXPECT_TRUE(agent->Held().Remote()->WatchedFolders.empty());
  EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace tarnel::agent
