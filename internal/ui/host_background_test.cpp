/*
 * Runs followService on a thread of its own against a status file in a temporary folder, then
 * counts what its hooks were asked to do. The rig's fields set the window's state before a run,
 * and its counters are read once the run has ended. The cases cover the restart, the fallback to
 * an offer, and the statuses that lead to neither.
 */
#include "internal/ui/host_background.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/svcstatus/svcstatus.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui {
namespace {

// The follower against real status files, with a short period and recording
// hooks.
struct FollowRig {
  const ::tarnel::testing::TempDir tmp{"tarnel-follow"};
  const std::filesystem::path dir = tmp.path;
  std::mutex mu;
  bool hidden = true;
  std::vector<edit::Session> edits;
  // Empty means the restart succeeds; a test puts an error here to make it fail.
  Error restart_err;
  int restarts = 0, quits = 0, offers = 0;
  std::shared_ptr<const agent::UpdateView> offer;

  void status(const std::string& version, const std::string& exe) {
    svcstatus::Status s;
    s.Paired = true;
    s.Version = version;
    s.Exe = exe;
    ASSERT_FALSE(svcstatus::Write(dir, s));
  }

  // The hooks lock mu because the follower calls them from the thread that run starts. A test may
  // change a piece before handing the result over, as the development build case does.
  Follow follow() {
    Follow f;
    f.Version = "1.5.0";
    f.Exe = "/opt/Tarnel Local/tarnel-local";
    f.StatusDir = dir;
    f.Every = std::chrono::milliseconds(20);
    f.Snapshot = [this] {
      std::lock_guard l(mu);
      agent::Snapshot s;
      s.Edits = edits;
      return s;
    };
    f.WindowHidden = [this] {
      std::lock_guard l(mu);
      return hidden;
    };
    f.Restart = [this](const std::filesystem::path&) {
      std::lock_guard l(mu);
      ++restarts;
      return restart_err;
    };
    f.Quit = [this] {
      std::lock_guard l(mu);
      ++quits;
    };
    f.Offer = [this] {
      std::lock_guard l(mu);
      return offer;
    };
    f.SetOffer = [this](std::shared_ptr<const agent::UpdateView> v) {
      std::lock_guard l(mu);
      offer = std::move(v);
      ++offers;
    };
    return f;
  }

  // Runs the follower for some passes (or until it stops by itself).
  void run(int passes = 8) {
    // The time allows about that many periods, 8 giving 160 ms, and fewer on a slow machine. The
    // join comes before the return, so the tests read the counters without the lock.
    auto c = WithCancel(Background());
    std::thread t([&] { followService(c.ctx, follow()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * passes));
    c.cancel();
    t.join();
  }
};

TEST(FollowService, HiddenIdleWindowRestartsOnceOnTheNewerBuild) {
  FollowRig r;
  r.status("1.6.0", "/OPT/tarnel local/tarnel-local");  // same install, other case
  r.run();
  EXPECT_EQ(r.restarts, 1);
  // The successful restart asks for one quit and ends the loop, which is why the remaining periods
  // add nothing.
  EXPECT_EQ(r.quits, 1);
  EXPECT_EQ(r.offers, 0);
}

TEST(FollowService, AWindowInUseGetsTheRestartOfferOnce) {
  for (bool visible : {true, false}) {
    FollowRig r;
    r.hidden = !visible;
    // An open edit counts as use even with the window hidden, so both turns of the loop must end
    // in an offer.
    if (!visible) r.edits.push_back(edit::Session{});
    r.status("1.6.0", "/opt/Tarnel Local/tarnel-local");
    r.run();
    EXPECT_EQ(r.restarts, 0) << visible;
    EXPECT_EQ(r.offers, 1) << visible;  // set once, not at every pass
    ASSERT_TRUE(r.offer);
    EXPECT_EQ(r.offer->Version, "1.6.0");
    EXPECT_TRUE(r.offer->Restart);
  }
}

TEST(FollowService, AFailedRestartFallsBackToTheOfferAndIsNotRetried) {
  FollowRig r;
  r.restart_err = NewError("cannot start");
  r.status("1.6.0", "/opt/Tarnel Local/tarnel-local");
  // The first pass tries the restart, fails and sets the offer. Later passes find 1.6.0 both tried
  // and on offer, so the counts stay at one.
  r.run();
  EXPECT_EQ(r.restarts, 1);
  EXPECT_EQ(r.quits, 0);
  EXPECT_EQ(r.offers, 1);
}

TEST(FollowService, StatusesThatDoNotConcernThisWindowAreSkipped) {
  struct Case {
    const char* version;
    const char* exe;
  } cases[] = {
      {"1.5.0", "/opt/Tarnel Local/tarnel-local"},  // the same version
      {"1.4.9", "/opt/Tarnel Local/tarnel-local"},  // older
      {"1.6.0", "/srv/other/tarnel-local"},         // another installation
  };
  for (const auto& c : cases) {
    FollowRig r;
    r.status(c.version, c.exe);
    r.run(5);
    EXPECT_EQ(r.restarts + r.offers, 0) << c.version << " " << c.exe;
  }
  FollowRig missing;  // no status file at all
  missing.run(5);
  EXPECT_EQ(missing.restarts + missing.offers, 0);
}

TEST(FollowService, ADevelopmentBuildDoesNotFollow) {
  FollowRig r;
  r.status("9.9.9", "/opt/Tarnel Local/tarnel-local");
  Follow f = r.follow();
  f.Version = "0.0.0-dev";
  // The status is newer and the window is hidden and idle, so a loop that started would count a
  // restart.
  followService(Background(), std::move(f));  // returns at once
  EXPECT_EQ(r.restarts + r.offers, 0);
}

}  // namespace
}  // namespace tarnel::ui
