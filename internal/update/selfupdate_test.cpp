/*
 * Tests the service's self-update against a loopback server and temporary folders, with the real
 * hand-over replaced by a function that records its arguments. SelfFeed serves the release,
 * manifest, signature and installer; Service turns a feed into options and keeps what the
 * callbacks saw. The tests then call the result pick-up, a single check or the whole loop, and
 * compare the state, the notices, the log text and the files left on disk. A feed has to call
 * Serve before a check, and where the loop runs on a thread, the context is cancelled and the
 * thread joined before the objects it uses go away.
 */
#include "internal/update/selfupdate.hpp"
#include "tests/support/tempdir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/release/signer_testing.hpp"
#include "internal/update/apply.hpp"
#include "tests/support/tarnel/server.hpp"

namespace tarnel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stub::Response;

using TempDir = ::tarnel::testing::TempDir;

// A loopback release feed offering 1.6.0, signed by a key of the test's own.
struct SelfFeed {
  release::testing::Signer signer;
  stub::Server server;
  std::string installer = std::string(2048, 'm') + "msi";
  bool manifest = true;

  void Serve() {
    std::string sha = crypto::Sha256Hex(installer);
    nlohmann::json rel = {{"version", "1.6.0"},
                          {"file", "Tarnel-Local-1.6.0.msi"},
                          {"url", server.URL() + "/files/installer.msi"},
                          {"sha256", sha},
                          {"manifest_url", server.URL() + "/files/manifest.json"},
                          {"manifest_signature_url", server.URL() + "/files/manifest.sig"}};
    // The handlers capture copies, so changing a member after Serve does not alter what the server
    // sends.
    server.Handle("GET", "releases/latest", [rel](const stub::Request&) { return Response::Json(200, rel); });
    std::string m = nlohmann::json{{"version", "1.6.0"},
                                   {"files",
                                    {{{"name", "Tarnel-Local-1.6.0.msi"},
                                      {"sha256", sha},
                                      {"bytes", static_cast<int64_t>(installer.size())}}}}}
                        .dump();
    // The signature covers the exact bytes of m, so the manifest handler has to send that same
    // string.
    std::string sig = signer.Sign(m);
    bool have = manifest;
    server.Handle("GET", "/files/manifest.json", [m, have](const stub::Request&) {
      return have ? Response::Text(200, m, "application/json") : Response::Text(404, "no", "text/plain");
    });
    server.Handle("GET", "/files/manifest.sig",
                  [sig](const stub::Request&) { return Response::Text(200, sig); });
    std::string body = installer;
    server.Handle("GET", "/files/installer.msi", [body](const stub::Request&) {
      return Response::Text(200, body, "application/octet-stream");
    });
  }
};

// The callbacks set in Make capture this, so a Service stays where it was built. su is declared
// last and therefore destroyed first, while the members its callbacks write to still exist.
struct Service {
  TempDir dir;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::atomic<int> changes{0};
  std::vector<std::string> handed;  // installer paths given to the install
  Error install_error;
  std::optional<svcstatus::Update> at_handover;
  std::unique_ptr<ServiceSelfUpdate> su;

  // A null feed leaves Client and Prepare unset; tests that pass null stop before a check is made.
  ServiceSelfUpdate& Make(SelfFeed* feed, std::string build = "1.5.0") {
    ServiceSelfUpdate::Options o;
    o.Dir = dir.path;
    o.Log = Logger({sink}, Level::Debug);
    o.BuildVersion = build;
    o.ExeDir = [this] { return std::optional<fs::path>(dir.path / "bin"); };
    o.Changed = [this] { ++changes; };
    if (feed) {
      o.Client = [feed] {
        api::Client c = api::New(feed->server.URL());
        c.MaxAttempts = 1;
        return c;
      };
      o.Prepare = [feed](Updater& u) { u.ReleaseKey = feed->signer.PublicKey(); };
    }
    o.Install = [this](const fs::path& installer, std::string_view, const fs::path&, const Logger&) {
      handed.push_back(installer.string());
      // Reading su here works because Set has released its mutex before Install is called; the
      // copy shows what a reader would see during the hand-over.
      at_handover = su->View();
      return install_error;
    };
    su = std::make_unique<ServiceSelfUpdate>(std::move(o));
    return *su;
  }
  std::string Log() const { return sink->Text(); }
};

TEST(ServiceSelfUpdate, AFailedInstallIsTakenFromTheResultOnce) {
  Service s;
  // A fixed moment, so the comparison below proves that At comes from the result file and not from
  // the clock.
  SysTime at = SysTime(std::chrono::seconds(1'800'000'000));
  WriteResult(s.dir.path / "updates" / "apply-result.json", "1.6.0", false,
              "msiexec ended with code 1603: see C:\\u\\t.msi.log", "C:\\u\\t.msi.log", at);
  fs::create_directories(s.dir.path / "bin");
  std::ofstream(s.dir.path / "bin" / "tarnel-local.exe.old-1799999999") << "x";
  std::ofstream(s.dir.path / "updates" / "tarnel-local-updater.exe") << "x";

  ServiceSelfUpdate& su = s.Make(nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, ctx = ctx] { su.Run(ctx); });
  // FirstDelay is unset, so the loop sits in ServiceFirstCheck's wait; polling ends as soon as the
  // result is published, and five seconds bound a failure.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!su.View() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // The state appears before the two cleanups run, but neither takes the context, so cancelling
  // now cannot skip them and join guarantees that they have finished.
  cancel();
  run.join();  // woken from its first delay

  ASSERT_TRUE(su.View());
  EXPECT_EQ(*su.View(), (svcstatus::Update{.Version = "1.6.0",
                                           .State = "failed",
                                           .Error = "msiexec ended with code 1603: see C:\\u\\t.msi.log",
                                           .At = at}));
  // One change, from the result alone: no check ran.
  EXPECT_EQ(s.changes, 1);
  EXPECT_EQ(su.Notices(),
            (std::vector<notice::Notice>{notice::New(
                notice::ServiceUpdateFailed,
                {"version", "1.6.0", "error", "msiexec ended with code 1603: see C:\\u\\t.msi.log"})}));
  EXPECT_NE(s.Log().find("level=WARN msg=\"service update: the last install failed\" version=1.6.0"),
            std::string::npos)
      << s.Log();
  EXPECT_FALSE(fs::exists(s.dir.path / "updates" / "apply-result.json"));
  EXPECT_FALSE(fs::exists(s.dir.path / "bin" / "tarnel-local.exe.old-1799999999"));
  EXPECT_FALSE(fs::exists(s.dir.path / "updates" / "tarnel-local-updater.exe"));

  // The next start reports nothing.
  Service again;
  // Sharing the folder makes this a restart on the same disk, where the result file is already
  // gone.
  again.dir.path = s.dir.path;
  ServiceSelfUpdate& next = again.Make(nullptr);
  next.TakeUpdateResult();
  EXPECT_FALSE(next.View());
  again.dir.path.clear();  // s removes it
}

TEST(ServiceSelfUpdate, AGoodResultIsOnlyLogged) {
  Service s;
  WriteResult(s.dir.path / "updates" / "apply-result.json", "1.6.0", true, "", "x.log", Now());
  ServiceSelfUpdate& su = s.Make(nullptr);
  su.TakeUpdateResult();
  // Success returns before Set, so there is no state to show and nothing to turn into a notice.
  EXPECT_FALSE(su.View());
  EXPECT_TRUE(su.Notices().empty());
  EXPECT_NE(s.Log().find("level=INFO msg=\"service update: installed\" version=1.6.0"), std::string::npos);
}

TEST(ServiceSelfUpdate, AReadyReleaseIsHandedOver) {
  SelfFeed feed;
  feed.Serve();
  Service s;
  s.install_error = NewError("the updater could not be started: exec: permission denied");
  ServiceSelfUpdate& su = s.Make(&feed);
  su.Once(Background());
  ASSERT_EQ(s.handed.size(), 1u) << s.Log();
  // The local name comes from the release's file field, not from the last part of its URL, which
  // is installer.msi.
  EXPECT_EQ(s.handed[0], (s.dir.path / "updates" / "Tarnel-Local-1.6.0.msi").string());
  ASSERT_TRUE(s.at_handover);
  EXPECT_EQ(s.at_handover->State, "installing");
  EXPECT_EQ(s.at_handover->Version, "1.6.0");
  ASSERT_TRUE(su.View());
  EXPECT_EQ(su.View()->State, "failed");
  EXPECT_EQ(su.View()->Error, "the updater could not be started: exec: permission denied");
  EXPECT_EQ(s.changes, 2);
  EXPECT_EQ(su.Notices().size(), 1u);
  EXPECT_NE(s.Log().find("msg=\"service update: install failed\" version=1.6.0"), std::string::npos);

  // A hand-over that succeeds leaves the state at installing.
  s.install_error = {};
  // The retry overwrites the failed state, so the earlier notice disappears with it.
  su.Once(Background());
  EXPECT_EQ(su.View()->State, "installing");
  EXPECT_TRUE(su.Notices().empty());
}

TEST(ServiceSelfUpdate, AFailedCheckLeavesTheState) {
  SelfFeed feed;
  // The 404 on the manifest leaves the check without a path, so Once logs the error and returns
  // before its first Set.
  feed.manifest = false;
  feed.Serve();
  Service s;
  ServiceSelfUpdate& su = s.Make(&feed);
  su.Once(Background());
  EXPECT_TRUE(s.handed.empty());
  EXPECT_FALSE(su.View());
  EXPECT_EQ(s.changes, 0);
  EXPECT_NE(s.Log().find("level=WARN msg=\"service update: check failed\""), std::string::npos) << s.Log();
}

TEST(ServiceSelfUpdate, ADevelopmentBuildDoesNothing) {
  Service s;
  fs::create_directories(s.dir.path / "updates");
  std::ofstream(s.dir.path / "updates" / "tarnel-local-updater.exe") << "x";
  WriteResult(s.dir.path / "updates" / "apply-result.json", "1.6.0", false, "boom", "", Now());
  ServiceSelfUpdate& su = s.Make(nullptr, "0.0.0-dev");
  // Background is never cancelled here, so a Run that reached its loop would hang the test.
  su.Run(Background());  // returns at once
  EXPECT_TRUE(fs::exists(s.dir.path / "updates" / "tarnel-local-updater.exe"));
  EXPECT_TRUE(fs::exists(s.dir.path / "updates" / "apply-result.json"));
  EXPECT_FALSE(su.View());
}

TEST(ServiceSelfUpdate, ChecksAfterTheFirstDelayThenEveryPeriod) {
  Service s;
  ServiceSelfUpdate::Options o;
  o.Dir = s.dir.path;
  o.BuildVersion = "1.5.0";
  // Three checks need about 20 + 50 + 50 = 120 ms; the five-second limit below matters to a broken
  // loop alone.
  o.FirstDelay = [] { return Duration(20ms); };
  o.Every = 50ms;
  std::atomic<int> checks{0};
  o.Check = [&](const Context&, Updater&) {
    ++checks;
    return Check{};
  };
  ServiceSelfUpdate su(std::move(o));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, ctx = ctx] { su.Run(ctx); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(checks, 0);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (checks < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  cancel();
  run.join();
  EXPECT_GE(checks, 3);
}

TEST(ServiceSelfUpdate, WhetherTheWindowLeavesUpdatesToTheService) {
  TempDir dir;
  SysTime now = std::chrono::floor<std::chrono::seconds>(Now());
  auto write = [&](bool paired, bool self_update, SysTime written) {
    svcstatus::Status s;
    s.Paired = paired;
    s.Version = "1.5.0";
    s.SelfUpdate = self_update;
    s.WrittenAt = written;
    EXPECT_FALSE(svcstatus::Write(dir.path, s));
  };
  struct Case {
    const char* name;
    bool service, paired, self_update;
    Duration age;
    bool want;
  };
  // Each later row breaks one condition of the first. The limit is strict: 14 min 59 s is 899 s,
  // below 900, while 15 min is exactly 900 and already stale.
  const Case cases[] = {
      {"fresh, paired, self-updating", false, true, true, 14min + 59s, true},
      {"written 15 minutes ago", false, true, true, 15min, false},
      {"not paired", false, false, true, 0s, false},
      {"a development build's service", false, true, false, 0s, false},
      {"the service itself", true, true, true, 0s, false},
  };
  for (const Case& c : cases) {
    write(c.paired, c.self_update, now - c.age);
    EXPECT_EQ(ServiceInstallsUpdates(c.service, dir.path, now), c.want) << c.name;
  }
  // No status can be read, so the window keeps updates to itself.
  EXPECT_FALSE(ServiceInstallsUpdates(false, dir.path / "missing", now));
}

}  // namespace
}  // namespace tarnel::update
