// Run: the window process from start to quit.
#include <any>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/api/api.hpp"
#include "internal/autostart/autostart.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/platform/process.hpp"
#include "internal/svc/svc.hpp"
#include "internal/ui/host.hpp"
#include "internal/ui/host_background.hpp"
#include "internal/ui/host_log.hpp"
#include "internal/ui/host_shell.hpp"
#include "internal/ui/icon.hpp"
#include "internal/ui/instance.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/texts.hpp"
#include "internal/update/apply.hpp"

namespace tarnel::ui {

namespace {

// Takes one or two leading dashes, so -show and --show both match "show". A bare show does not,
// nor does --show=1, as the rest must be equal.
bool hasArg(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    std::string_view s = a;
    if (s.starts_with("--"))
      s.remove_prefix(2);
    else if (s.starts_with("-"))
      s.remove_prefix(1);
    else
      continue;
    if (s == flag) return true;
  }
  return false;
}

// An empty error removes the file, so a clean end clears the record of an earlier failure. File
// errors are ignored here, since the result of Run is already settled.
void writeStartupLog(const std::filesystem::path& dir, const Error& err) {
  std::filesystem::path p = dir / "startup.log";
  std::error_code ec;
  if (!err) {
    std::filesystem::remove(p, ec);
    return;
  }
  {
    std::ofstream out(p, std::ios::trunc);
    out << timeutil::FormatRFC3339(Now(), timeutil::Zone::Local) << " " << err.Text() << "\n";
  }
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
}

// Everything the callbacks and the tray reach, alive for the whole of Run.
struct Host {
  Logger log;
  std::shared_ptr<DesktopShell> shell;
  // The UI is given a raw pointer to this agent. Members are destroyed in reverse order, so the
  // agent has to stay declared above ui.
  std::unique_ptr<agent::Agent> agent;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<UI> ui;
  Pending pending;
  std::unique_ptr<Throttle> throttle;
  // Points at a group on Run's stack; null until Run creates it and again once its tasks have
  // ended, hence the checks before use.
  TaskGroup* tasks = nullptr;
  // Set after the bridge, the tray and the throttle are in place, so a thread that sees true also
  // sees the bridge. Events before that are dropped, not queued.
  std::atomic<bool> app_ready{false};

  // Guards service and service_read: refreshTray runs both from its periodic task and from the
  // throttle.
  std::mutex tray_mu;
  svc::State service;
  std::optional<SteadyTime> service_read;

  // Second launches that came before the window and the tray existed.
  std::mutex early_mu;
  // Changed under early_mu in the same step that empties early. A launch is therefore either held
  // before the swap or run directly after it, and none is lost or run twice.
  bool ready_for_second = false;
  std::vector<std::vector<std::string>> early;

  void onSecond(const std::vector<std::string>& args) {
    {
      std::lock_guard lock(early_mu);
      if (!ready_for_second) {
        early.push_back(args);
        return;
      }
    }
    secondLaunch(args);
  }

  void readyForSecond() {
    std::vector<std::vector<std::string>> held;
    {
      std::lock_guard lock(early_mu);
      ready_for_second = true;
      held.swap(early);
    }
    // Replayed without the lock, so a launch arriving meanwhile is not blocked; it may run before
    // the held ones.
    for (const auto& args : held) secondLaunch(args);
  }

  void emit(std::string_view name, const json::Ordered& data) {
    if (app_ready && bridge) bridge->Emit(name, data);
  }

  // Shows the window after a short wait on a task, so the caller goes on at once. If the program
  // is quitting, the cancelled Sleep returns false and the window stays as it is.
  void showLater() {
    if (!tasks) return;
    tasks->Go([this](const Context& ctx) {
      if (Sleep(ctx, std::chrono::milliseconds(400))) shell->ShowWindow();
    });
  }

  void handleLink(const std::string& text) {
    LinkAction act = linkAction(text, ui != nullptr);
    switch (act.What) {
      case LinkAction::Ignore:
        return;
      case LinkAction::EditIncomplete:
        log.Warn("edit link without tarnel or workspace ignored", {{"raw", act.Link.Raw}});
        emit("edit-error", T("edit_link_incomplete"));
        return;
      case LinkAction::Edit:
        // linkAction answers Edit only when the UI exists, so ui is not checked again. The work
        // goes to a task because the caller may be the second-launch callback.
        if (tasks) tasks->Go([this, l = act.Link](const Context& ctx) { ui->startEdit(ctx, l); });
        return;
      case LinkAction::Connect:
        // Stored before the event goes out: a page that hears it finds the link through TakeLink,
        // and one not yet loaded can still take it later.
        pending.setLink(act.Link);
        emit("deeplink", act.Link.ToJson());
        return;
    }
  }

  // An empty list ends here. The event carries this batch alone, while pending keeps adding
  // batches until the page takes them.
  void offerFiles(const std::vector<std::string>& files) {
    if (!pending.offer(files)) return;
    emit("send-files", json::Ordered(files));
  }

  void secondLaunch(const std::vector<std::string>& args) {
    auto [link, ok] = deeplink::Find(args);
    if (ok) {
      deeplink::Record(link, "second-instance");
      handleLink(link);
    }
    std::vector<std::string> files;
    // The first argument is the program's own path. It is an existing absolute file, so filesIn
    // would offer it for sending.
    if (args.size() > 1) files = filesIn(std::vector<std::string>(args.begin() + 1, args.end()));
    // The link itself stays out of the log: it may carry a pairing code.
    log.Info("a second launch handed over", {{"link", ok}, {"files", static_cast<int64_t>(files.size())}});
    offerFiles(files);
    shell->ShowWindow();
  }

  // Builds the whole list again for each refresh. UpdateTray takes new labels and flags for the
  // same items, so their number and order must not depend on the state: a null snap, used before
  // the first refresh, blanks the counts and disables sending but drops no item.
  std::vector<DesktopShell::MenuItem> menu(const agent::Snapshot* snap, const std::string& status) {
    bool online = snap && snap->Connection == "online" && snap->Channels && !snap->Channels->empty();
    bool paused = snap && snap->PausedLocal;
    return {
        {.Label = status, .Disabled = true},
        {.Label = snap ? trayCounts(*snap) : "", .Disabled = true},
        {.Separator = true},
        {.Label = T("open"), .OnClick = [this] { shell->ShowWindow(); }},
        {.Label = T("send_file"), .Disabled = !online, .OnClick = [this] { sendFromTray(); }},
        {.Label = T("analyze"),
         .OnClick =
             [this] {
               shell->ShowWindow();
               emit("open-analyze", "");
             }},
        {.Label = T("open_tarnel"),
         .OnClick =
             [this] {
               auto r = ui->Call(Background(), "OpenTarnel", json::Value::array());
               if (!r) log.Warn("the Tarnel could not be opened", {{"error", r.error()}});
             }},
        {.Label = paused ? T("resume") : T("pause"),
         .OnClick =
             [this] {
               agent::Desk& desk = agent->Features().Desk();
               // Reads the state at the moment of the click, which may have changed since the
               // label was made.
               desk.SetPaused(!desk.Paused());
             }},
        {.Separator = true},
        {.Label = T("quit"), .OnClick = [this] { shell->Quit(); }},
    };
  }

  void sendFromTray() {
    if (!tasks) return;
    tasks->Go([this](const Context& ctx) {
      auto r = ui->Call(ctx, "PickFile", json::Value::array());
      // A failed call, a result that is not text and an empty path all end here without showing
      // the window.
      if (!r || !r->is_string() || r->get<std::string>().empty()) return;
      shell->ShowWindow();
      emit("send-file", *r);
    });
  }

  void refreshTray() {
    agent::Snapshot snap = agent->Snapshot();
    svc::State st;
    {
      std::lock_guard lock(tray_mu);
      auto now = std::chrono::steady_clock::now();
      // The service matters to the status line only while no account is connected. A reading is
      // reused for 25 seconds, so frequent state changes do not query each time, yet the 30-second
      // task finds its own last reading too old and asks again.
      if (!snap.Account && (!service_read || now - *service_read > std::chrono::seconds(25))) {
        service = svc::Query();
        service_read = now;
      }
      st = service;
    }
    std::string status = trayStatus(st, snap);
    shell->UpdateTray(std::string(kAppName) + " · " + status, menu(&snap, status));
  }

  // The throttle's send step: takes the state as it is now, not as it was when the change was
  // reported, so one late send covers a whole burst.
  void pushState() {
    emit("state", explainSnapshot(agent->Snapshot().ToJson()));
    refreshTray();
  }

  void onEvent(const std::string& kind, const std::any& payload) {
    emit("agent:" + kind, eventData(payload));
    if (kind == "print-job") shell->ShowWindow();
    notify(shell.get(), kind, payload);
  }
};

}  // namespace

// Checks the display and the folder first; a failure there returns without a startup.log. Then it
// builds the agent, claims the single instance, and creates the shell, UI, bridge, window and tray
// in that order, each needing the ones before. Background tasks start next, this launch's own
// links and files are handled, and the loop blocks until Quit.
Error Run(const std::vector<std::string>& args) {
  if (hasArg(args, "autostart") && autostart::Suppressed()) return {};
  if (!HaveDisplay())
    return NewError(
        "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); use run --headless");

  auto dir = config::Dir();
  if (!dir) return dir.error();
  // Owner-only, and never a link: the log and the settings go in it.
  if (Error e = fsutil::MkdirOwnerOnly(*dir)) return e;

  Error result;
  try {
    // A lambda, so that an early return or an exception inside still reaches writeStartupLog
    // below.
    result = [&]() -> Error {
      if (Error err = deeplink::Register()) {
        // Links still work from a running window; the next start tries again.
      }
      auto host = std::make_shared<Host>();
      host->log = Logger({RotatingFileThenStderr(*dir / "agent.log")}, Level::Info);

      agent::Options opt;
      opt.Service = false;
      opt.Log = host->log;
      // The agent and the UI belong to Host and keep these callbacks. A shared pointer in them
      // would form a cycle and Host would never be freed.
      std::weak_ptr<Host> weak = host;
      opt.OnChange = [weak] {
        // Without a throttle yet, the change is dropped; the tray task's first pass reads the
        // current state anyway.
        if (auto h = weak.lock(); h && h->throttle) h->throttle->changed();
      };
      opt.OnEvent = [weak](const std::string& kind, const std::any& payload) {
        if (auto h = weak.lock()) h->onEvent(kind, payload);
      };
      opt.Elevate = [weak](const Context& ctx, const std::vector<std::string>& a) -> Error {
        auto h = weak.lock();
        if (!h || !h->ui) return NewError("the window is closing");
        return h->ui->elevate(ctx, a);
      };
      auto a = agent::Agent::New(*dir, opt);
      if (!a) return a.error();
      host->agent = std::move(*a);
      // Has to come before the first T() below, which takes the menu's texts in the chosen
      // language.
      SetLanguage(host->agent->Cfg().Language());

      // A window of this configuration may run already: then this process
      // only hands its arguments over, before any window, tray or server of
      // its own exists.
      auto key = host->agent->Cfg().IPCKey();
      if (key.Err) host->log.Warn("the single-instance key could not be stored", {{"error", key.Err}});
      std::vector<std::string> full = args;
      auto exe = platform::ExecutablePath();
      // The receiving window skips the first element, so a fixed name fills the place when the
      // path is unknown. Without it a real argument would be lost.
      full.insert(full.begin(), exe ? exe->string() : std::string("tarnel-local"));
      auto inst =
          Instance::Acquire(instanceID(), key.Value, full, [weak](const std::vector<std::string>& second) {
            if (auto h = weak.lock()) h->onSecond(second);
          });
      if (!inst) return inst.error();
      if (inst->HandedOver) {
        // Closed by hand because std::exit does not destroy local objects. It also skips
        // writeStartupLog, so a hand-over leaves startup.log as it was.
        if (Error err = host->agent->Close())
          host->log.Warn("the local store could not be closed", {{"error", err}});
        std::exit(0);
      }

      auto shell = NewDesktopShell();
      if (!shell) return shell.error();
      host->shell = *shell;
      host->shell->SetLog(host->log);

      UI::Deps deps;
      deps.Agent = host->agent.get();
      deps.Dir = *dir;
      deps.Shell = host->shell;
      deps.Log = host->log;
      deps.Emit = [weak](std::string_view name, const json::Ordered& data) {
        if (auto h = weak.lock()) h->emit(name, data);
      };
      deps.TakeLink = [weak] {
        auto h = weak.lock();
        return h ? h->pending.takeLink() : std::nullopt;
      };
      deps.TakeFiles = [weak] {
        auto h = weak.lock();
        return h ? h->pending.takeFiles() : std::vector<std::string>{};
      };
      host->ui = std::make_unique<UI>(std::move(deps));
      // Started before the window, which opens on the address that StartURL gives.
      auto bridge = Bridge::Start(host->ui->Handler());
      if (!bridge) return bridge.error();
      host->bridge = std::move(*bridge);

      // The tasks capture host as a raw pointer, so the group is declared after host and waited
      // for while host is still held.
      TaskGroup tasks;
      host->tasks = &tasks;
      if (Error err = host->shell->CreateWindow({.Title = std::string(kAppName),
                                                 .Width = 1000,
                                                 .Height = 660,
                                                 .MinWidth = 820,
                                                 .MinHeight = 560,
                                                 .URL = host->bridge->StartURL(startURL())}))
        return err;
      auto png = TrayPNG();
      std::string status = T("not_paired");
      // A missing image or a failed tray is not fatal: an empty image is passed on, a failure is
      // logged, and the start continues.
      if (Error err = host->shell->CreateTray({.PNG = png ? *png : std::string(),
                                               .Tooltip = std::string(kAppName),
                                               .Items = host->menu(nullptr, status),
                                               .OnDoubleClick = [weak] {
                                                 if (auto h = weak.lock()) h->shell->ShowWindow();
                                               }}))
        host->log.Warn("the tray icon could not be made", {{"error", err}});
      // Made after the window and tray because its send step updates both. The delayed send is a
      // task, so quitting cancels the wait and skips the send.
      host->throttle = std::make_unique<Throttle>(
          SystemClock(), std::chrono::milliseconds(150),
          [weak] {
            if (auto h = weak.lock()) h->pushState();
          },
          [&tasks](Duration d, std::function<void()> fn) {
            tasks.Go([d, fn = std::move(fn)](const Context& ctx) {
              if (Sleep(ctx, d)) fn();
            });
          });
      host->app_ready = true;

      tasks.Go([h = host.get()](const Context& ctx) { h->agent->Run(ctx); });
      tasks.Go([h = host.get()](const Context& ctx) { runUpdater(ctx, *h->agent); });
      tasks.Go([h = host.get(), exe](const Context& ctx) {
        Follow f;
        f.Version = std::string(api::kProgramVersion);
        // An empty path makes followService return at once, as it could not tell which
        // installation this is.
        f.Exe = exe ? *exe : std::filesystem::path();
        f.Snapshot = [h] { return h->agent->Snapshot(); };
        f.WindowHidden = [h] { return h->shell->WindowExists() && !h->shell->WindowVisible(); };
        f.Restart = [](const std::filesystem::path& p) { return update::Restart(p); };
        f.Quit = [h] { h->shell->Quit(); };
        agent::Desk& desk = h->agent->Features().Desk();
        f.Offer = [&desk] { return desk.Update(); };
        f.SetOffer = [&desk](std::shared_ptr<const agent::UpdateView> v) { desk.SetUpdate(std::move(v)); };
        f.Log = [h](const std::string& v) {
          h->log.Info("the service updated the program: starting again on it", {{"version", v}});
        };
        followService(ctx, std::move(f));
      });
      tasks.Go([h = host.get()](const Context& ctx) {
        // Refreshes first and sleeps after, which replaces the "not paired" line the tray was
        // created with.
        do h->refreshTray();
        while (Sleep(ctx, std::chrono::seconds(30)));
      });

      // The system's URL launch: started with the link as the one argument.
      if (auto url = urlLaunch()) {
        tasks.Go([h = host.get(), link = *url](const Context&) {
          deeplink::Record(link, "os-url-event");
          h->handleLink(link);
          h->shell->ShowWindow();
        });
      }
      if (auto [link, ok] = deeplink::Find(args); ok) {
        deeplink::Record(link, "first-launch-arg");
        host->handleLink(link);
      }
      // Here args has no program path in front, so unlike in secondLaunch nothing is skipped.
      if (auto files = filesIn(args); !files.empty()) {
        host->offerFiles(files);
        host->showLater();
      }
      // The window is created hidden. It opens by itself when no account is active or --show was
      // given; otherwise it waits for the tray, a file or a second launch.
      if (!host->agent->Cfg().Active() || hasArg(args, "show")) host->showLater();
      // After this launch's own link, so that a link from a later launch replaces it in pending
      // and not the reverse.
      host->readyForSecond();

      Error err = host->shell->RunLoop();
      // Cancel wakes the sleeping tasks and Wait lets them finish while the agent, shell and UI
      // still exist. Only then are the throttle and bridge dropped and the agent closed, so no
      // task works on a closed store.
      tasks.Cancel();
      tasks.Wait();
      host->tasks = nullptr;
      host->app_ready = false;
      host->throttle.reset();
      host->bridge.reset();
      if (Error c = host->agent->Close())
        host->log.Warn("the local store could not be closed", {{"error", c}});
      return err;
    }();
  } catch (const std::exception& e) {
    result = Errorf("panic: %s", e.what());
  } catch (...) {
    result = NewError("panic: unknown");
  }
  writeStartupLog(*dir, result);
  return result;
}

}  // namespace tarnel::ui
