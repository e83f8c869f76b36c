// A service-mode agent against the stand-in Tarnel, publishing its status
// file: before and after the first contact, the 5-minute rule on an injected
// clock, a change written at once, and the failed update its last start left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agent/features.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/secrets.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "internal/update/apply.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::tarnel::testing::TempDir;

using ::tarnel::testing::eventually;

class ServiceAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    stub::Seed seed;
    seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);
    // The clock is set for the whole process, so it has to be in place before an agent is made.
    SetClock(&clock);
  }
  void TearDown() override {
    stop();
    close();
    // Last, once the agent's thread is joined and the agent destroyed, so nothing still running
    // loses the clock it reads.
    SetClock(nullptr);
  }

  void pair() {
    auto file = config::Load(dir.path);
    ASSERT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel->URL();
    a.Tenant = tarnel->TenantUUID();
    a.TenantName = "Oficina Central";
    a.DeviceName = "PC-RECEPCION (servicio)";
    a.Active = true;
    // The account comes back with the ID under which its token is stored below.
    a = (*file)->Upsert(a);
    ASSERT_FALSE((*file)->Save());
    ASSERT_FALSE(secrets->Set(Background(), a.ID, tarnel->Token()));
  }

  void start() {
    Agent::Options o;
    o.Service = true;
    o.Log = Logger({log}, Level::Debug);
    o.Secrets = secrets;
    o.StatusDir = status.path.string();
    o.Timing.FirstPullPause = 50ms;
    o.Enumerate = [] { return std::vector<print::Info>{}; };
    o.Features = without();
    auto made = Agent::New(dir.path, o);
    ASSERT_TRUE(made) << made.error().Text();
    agent = std::move(*made);
    auto [c, cancel] = WithCancel(Background());
    // Kept in a member so that stop() can end the run after start() has returned; the thread holds
    // its own copy of the context for the same reason.
    cancel_ = cancel;
    runner_ = std::thread([this, c = c] { agent->Run(c); });
  }
  void stop() {
    // Makes a second call harmless: close() calls stop() again after TearDown has, and some tests
    // close the agent themselves.
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }
  void close() {
    // Run uses the agent through the pointer reset below, so its thread must end first.
    stop();
    if (!agent) return;
    EXPECT_FALSE(agent->Close());
    agent.reset();
  }
  // The session's features left out: the account loop and the heartbeat
  // are what publish here.
  static FeatureFactories without() {
    FeatureFactories f;
    auto none = [](const FeatureParams&) { return std::unique_ptr<Feature>(); };
    // Takes the names from SessionFeatures() itself, so a feature added there is left out here
    // too.
    for (const NamedFeature& named : SessionFeatures()) f[std::string(named.Name)] = none;
    return f;
  }

  std::optional<svcstatus::Status> published() {
    auto [s, ok] = svcstatus::Read(status.path);
    if (!ok) return std::nullopt;
    return s;
  }
  size_t heartbeats() { return tarnel->Http().Count("POST", "devices/heartbeat"); }

  // Declared before secrets, whose initializer builds its path from dir.
  TempDir dir, status;
  FakeClock clock{SysTime(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<stub::Tarnel> tarnel;
  std::shared_ptr<config::Secrets> secrets =
      std::make_shared<config::FileSecrets>(dir.path / "secrets.json", true);
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::unique_ptr<Agent> agent;
  CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(ServiceAgent, PublishesAtStartOnContactAndEveryFiveMinutes) {
  // No contact while the configuration is refused.
  tarnel->Http().Handle("GET", "config", [](const stub::Request&) { return stub::Response::Json(503, {}); });
  pair();
  start();
  ASSERT_TRUE(eventually([&] { return published().has_value(); })) << log->Text();
  svcstatus::Status first = *published();
  EXPECT_TRUE(first.Paired);
  EXPECT_EQ(first.Workspace, "Oficina Central");
  EXPECT_EQ(first.DeviceName, "PC-RECEPCION (servicio)");
  EXPECT_EQ(first.Version, "1.5.0");
  EXPECT_TRUE(first.SelfUpdate);
  EXPECT_FALSE(first.Exe.empty());
  EXPECT_FALSE(first.LastContact) << "before the first contact";
  // Exact equality works because the injected clock stands still between calls to Advance.
  EXPECT_EQ(first.WrittenAt, clock.Now());

  close();
  tarnel->Http().Unhandle("GET", "config");
  start();
  // The first run's file is still in the folder, so its presence proves nothing; only a contact
  // time shows that the second agent wrote it.
  ASSERT_TRUE(eventually([&] { return published() && published()->LastContact; })) << log->Text();
  svcstatus::Status contacted = *published();
  EXPECT_EQ(*contacted.LastContact, clock.Now());

  // Heartbeats with nothing else new leave the file alone for 5 minutes...
  clock.Advance(299s);
  size_t beats = heartbeats();
  // Heartbeats keep coming while the injected clock stands still. Two are awaited because the
  // first may have been under way before the clock moved; the file, 299 s old, must survive both.
  ASSERT_TRUE(eventually([&] { return heartbeats() >= beats + 2; }));
  EXPECT_EQ(published()->WrittenAt, contacted.WrittenAt);
  // ...and then rewrite it with the new contact time.
  clock.Advance(1s);
  // 299 s + 1 s makes the file exactly 300 s old, which is already due.
  ASSERT_TRUE(eventually([&] { return published()->WrittenAt == clock.Now(); })) << log->Text();
  // The last contact the agent knew when the file was due: the heartbeat at
  // 299 s, or one at 300 s when it came first.
  EXPECT_GT(*published()->LastContact, *contacted.LastContact);
  EXPECT_LE(*published()->LastContact, clock.Now());

  // A change is written at once.
  clock.Advance(10s);
  // Only 10 s after the last write, so the 5-minute rule cannot be what rewrites the file.
  tarnel->SetConfigKey("fleet", {{"active", false}});
  ASSERT_TRUE(eventually([&] { return published()->NetworkStandby; })) << log->Text();
  EXPECT_FALSE(published()->WatchesNetwork);
  EXPECT_EQ(published()->WrittenAt, clock.Now());
}

TEST_F(ServiceAgent, AFailedUpdateFromTheLastStartIsPublishedAndNoticed) {
  // Left in place before start(), as an install that ended between two runs of the service would
  // leave it; the false becomes the state "failed".
  update::WriteResult(dir.path / "updates" / "apply-result.json", "1.6.0", false,
                      "msiexec ended with code 1603: see C:\\u\\t.msi.log", "C:\\u\\t.msi.log", clock.Now());
  pair();
  start();
  // One reading of the file: it is written again as the agent goes on.
  std::optional<svcstatus::Status> got;
  ASSERT_TRUE(eventually([&] {
    got = published();
    return got && got->Update;
  })) << log->Text();
  EXPECT_EQ(got->Update->State, "failed");
  EXPECT_EQ(got->Update->Version, "1.6.0");
  EXPECT_EQ(got->Update->Error, "msiexec ended with code 1603: see C:\\u\\t.msi.log");
  // The result is used up once taken in, so a later start does not find it again.
  EXPECT_FALSE(fs::exists(dir.path / "updates" / "apply-result.json"));

  ASSERT_TRUE(eventually([&] {
    // The notice need not be in the first heartbeat, so each try searches all those received so
    // far.
    for (const auto& hb : tarnel->Heartbeats()) {
      if (hb.contains("notices") && hb["notices"].dump().find("a la versión 1.6.0") != std::string::npos)
        return true;
    }
    return false;
  })) << log->Text();
  EXPECT_NE(log->Text().find("msg=\"service update: the last install failed\" version=1.6.0"),
            std::string::npos);
}

TEST_F(ServiceAgent, TheServiceCardsCodeAndName) {
  pair();
  start();
  EXPECT_EQ(agent->Accounts().DeviceName(), "PC-RECEPCION (servicio)");  // from the active account
  // A heartbeat shows that the session is up; the code is asked for through it.
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; }));
  Result<std::string> code = agent->Accounts().ServiceConnectCode(Background());
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, "SRVC-0001");
  EXPECT_EQ(agent->Accounts().DeviceName(), "PC-RECEPCION (servicio)");
  close();

  // This agent is made but not run, so it has no session and the request fails with
  // ErrNotConnected. TearDown closes it without a thread to join.
  auto made = Agent::New(dir.path, {.Service = true,
                                    .Log = Logger({log}, Level::Debug),
                                    .StatusDir = status.path.string(),
                                    .Secrets = secrets});
  ASSERT_TRUE(made);
  agent = std::move(*made);
  EXPECT_TRUE(Is(agent->Accounts().ServiceConnectCode(Background()).error(), ErrNotConnected));
}

// Sets up the agent as start() does, but leaves Service at its default.
TEST_F(ServiceAgent, OutsideTheServiceNothingIsWritten) {
  pair();
  Agent::Options o;
  o.Log = Logger({log}, Level::Debug);
  o.Secrets = secrets;
  o.StatusDir = status.path.string();
  o.Enumerate = [] { return std::vector<print::Info>{}; };
  o.Features = without();
  auto made = Agent::New(dir.path, o);
  ASSERT_TRUE(made);
  agent = std::move(*made);
  auto [c, cancel] = WithCancel(Background());
  cancel_ = cancel;
  runner_ = std::thread([this, c = c] { agent->Run(c); });
  // Two heartbeats prove that the agent is running and in contact, so the absent file is due to
  // the mode and not to a slow start.
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 2; }));
  EXPECT_FALSE(published());
}

}  // namespace
}  // namespace tarnel::agent
