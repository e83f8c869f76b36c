/*
 * Two loops that run until their context is cancelled. One polls the agent for a first session,
 * then hands that session's client to the release checker, whose findings are published as the
 * Desk's update offer. The other compares the service's status with this build once a period and
 * either restarts the program or puts up a restart offer.
 */
#include "internal/ui/host_background.hpp"

#include "internal/agent/agent.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "internal/update/apply.hpp"
#include "internal/update/selfupdate.hpp"
#include "internal/update/update.hpp"

namespace tarnel::ui {

void runUpdater(const Context& ctx, agent::Agent& a, Duration look) {
  std::shared_ptr<agent::Session> s;
  while (!ctx.Done()) {
    s = a.CurrentSession();
    if (s) break;
    if (!Sleep(ctx, look)) return;
  }
  if (!s) return;
  update::Updater u;
  // The first session's client serves every later check, whatever account follows.
  u.Client = s->client;
  u.Dir = fsutil::ToUtf8(a.Cfg().Path().parent_path());
  u.Defer = [] { return update::ServiceInstallsUpdates(false, {}, Now()); };
  u.OnCheck = [&desk = a.Features().Desk()](const update::Check& c) {
    if (!c.Available) return;
    auto v = std::make_shared<agent::UpdateView>();
    v->Version = c.Version;
    v->URL = c.URL;
    v->Ready = !c.Path.empty();
    v->Path = c.Path;
    v->Error = c.Error;
    v->ByService = c.ByService;
    desk.SetUpdate(v);
  };
  u.Run(ctx);
}

void followService(const Context& ctx, Follow f) {
  if (f.Version == "0.0.0-dev" || f.Exe.empty()) return;
  std::string tried;
  while (Sleep(ctx, f.Every)) {
    auto [st, ok] = svcstatus::Read(f.StatusDir.empty() ? svcstatus::Dir() : f.StatusDir);
    if (!ok || !update::Newer(st.Version, f.Version) ||
        !update::SameInstall(st.Exe, fsutil::ToUtf8(f.Exe), true))
      continue;
    agent::Snapshot snap = f.Snapshot();
    if (f.WindowHidden() && snap.Edits.empty() && st.Version != tried) {
      // Noted before the attempt, so a restart that fails is not repeated for this build; that
      // pass goes on to the offer below.
      tried = st.Version;
      if (f.Log) f.Log(st.Version);
      if (!f.Restart(st.Exe)) {
        f.Quit();
        return;
      }
    }
    auto cur = f.Offer();
    // The same restart offer is left alone, so SetOffer does not run at each pass. A plain
    // download offer is replaced.
    if (cur && cur->Restart && cur->Version == st.Version) continue;
    auto v = std::make_shared<agent::UpdateView>();
    v->Version = st.Version;
    v->Restart = true;
    f.SetOffer(v);
  }
}

}  // namespace tarnel::ui
