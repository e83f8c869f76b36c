/*
 * Runs the service's update loop: it picks up what the last install reported, clears leftovers,
 * then waits and checks until the context ends. A check builds a fresh updater, and a verified
 * installer moves the state to "installing" before the hand-over and to "failed" if the hand-over
 * returns an error. Set replaces the state under a mutex and then tells the owner; View and
 * Notices work on copies, so other threads can call them while the loop runs.
 */
#include "internal/update/selfupdate.hpp"

#include "internal/base/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/update/apply.hpp"

namespace tarnel::update {

namespace {

SysTime wholeSecond(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

SysTime ServiceSelfUpdate::now() const {
  return wholeSecond(o_.Time ? o_.Time->Now() : Now());
}

std::string ServiceSelfUpdate::version() const {
  return o_.BuildVersion.empty() ? std::string(api::kProgramVersion) : o_.BuildVersion;
}

void ServiceSelfUpdate::Run(const Context& ctx) {
  // Leaving before TakeUpdateResult keeps a development build from consuming the result file or
  // deleting the updater copy.
  if (version() == kDevVersion) return;
  TakeUpdateResult();
  std::optional<std::filesystem::path> exe_dir;
  if (o_.ExeDir) {
    exe_dir = o_.ExeDir();
  } else if (Result<std::filesystem::path> exe = platform::ExecutablePath()) {
    exe_dir = exe->parent_path();
  }
  if (exe_dir) CleanupOld(*exe_dir);
  CleanupHelper(o_.Dir);
  Duration first = o_.FirstDelay ? o_.FirstDelay() : ServiceFirstCheck();
  // False means the context ended, so a service stopped during the first delay makes no check.
  if (!Sleep(ctx, first)) return;
  for (;;) {
    Once(ctx);
    // The period runs from the end of each check.
    if (!Sleep(ctx, o_.Every)) return;
  }
}

void ServiceSelfUpdate::Once(const Context& ctx) {
  Updater u;
  if (o_.Client) u.Client = o_.Client();
  u.Log = o_.Log;
  u.Dir = fsutil::ToUtf8(o_.Dir);
  u.BuildVersion = o_.BuildVersion;
  if (o_.Prepare) o_.Prepare(u);
  update::Check c = o_.Check ? o_.Check(ctx, u) : u.check(ctx);
  if (!c.Error.empty()) o_.Log.Warn("service update: check failed", {{"error", c.Error}});
  // A refused download is Available with an empty Path, and the previous state then stays.
  if (!c.Available || c.Path.empty()) return;
  // Published before the call because a successful install stops this process, which may leave no
  // time afterwards.
  Set(svcstatus::Update{.Version = c.Version, .State = "installing", .Error = "", .At = now()});
  Error err = o_.Install ? o_.Install(fsutil::FromUtf8(c.Path), c.Version, o_.Dir, o_.Log)
                         : StartServiceUpdate(fsutil::FromUtf8(c.Path), c.Version, o_.Dir, o_.Log);
  if (!err) return;  // the updater stops the service and leaves its result for the next start
  o_.Log.Warn("service update: install failed", {{"version", c.Version}, {"error", err}});
  Set(svcstatus::Update{.Version = c.Version, .State = "failed", .Error = err.Text(), .At = now()});
}

void ServiceSelfUpdate::TakeUpdateResult() {
  std::optional<ApplyResult> r = TakeResult(o_.Dir);
  if (!r) return;
  if (r->OK) {
    o_.Log.Info("service update: installed", {{"version", r->Version}});
    return;
  }
  o_.Log.Warn("service update: the last install failed",
              {{"version", r->Version}, {"error", r->Error}, {"log", r->Log}});
  Set(svcstatus::Update{.Version = r->Version, .State = "failed", .Error = r->Error, .At = r->At});
}

void ServiceSelfUpdate::Set(std::optional<svcstatus::Update> u) {
  {
    std::lock_guard lock(mu_);
    state_ = std::move(u);
  }
  // Called after the lock is released: a callback that reads View would otherwise deadlock on mu_.
  if (o_.Changed) o_.Changed();
}

std::optional<svcstatus::Update> ServiceSelfUpdate::View() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<notice::Notice> ServiceSelfUpdate::Notices() const {
  std::optional<svcstatus::Update> u = View();
  if (!u || u->State != "failed") return {};
  return {notice::New(notice::ServiceUpdateFailed, {"version", u->Version, "error", u->Error})};
}

bool ServiceInstallsUpdates(bool service, const std::filesystem::path& status_dir, SysTime now) {
  if (service) return false;
  auto [s, ok] = svcstatus::Read(status_dir);
  // A status 899 s old still counts, one of exactly 900 s does not.
  return ok && s.SelfUpdate && s.Paired && now - s.WrittenAt < std::chrono::seconds(900);
}

}  // namespace tarnel::update
