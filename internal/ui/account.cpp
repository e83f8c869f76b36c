// The UI service's methods for the account, watched folders, history,
// sending, opening things, language, diagnostics, the clipboard, updates and
// quitting.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "internal/agent/agent.hpp"
#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/activity.hpp"
#include "internal/notice/notice.hpp"
#include "internal/platform/process.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "internal/sysinfo/sysinfo.hpp"
#include "internal/ui/service_impl.hpp"
#include "internal/ui/texts.hpp"
#include "internal/update/apply.hpp"
#include "internal/update/selfupdate.hpp"
#include "internal/update/update.hpp"

#ifndef TARNEL_COMMIT
#define TARNEL_COMMIT "unknown"
#endif

namespace tarnel::ui {

namespace fs = std::filesystem;

// Trailing separators go first, so "C:\scans\in\" gives "in" rather than an empty name. Both kinds
// of slash count. A path made of separators alone gives an empty string, and "C:\" gives "C:".
std::string lastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

namespace {

// Numbers from the page are 64-bit. They stop at the ends of int instead of wrapping: with a
// 32-bit int, 4294967297 becomes 2147483647, where a plain cast would give 1.
int clampInt(int64_t n) {
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// The agent is reached through d because deps has already been moved from, so d has to be
// initialised before a, and a before the feature pointers. Those pointers are borrowed from the
// agent and are of use only while it lives.
UI::Impl::Impl(Deps deps)
    : d(std::move(deps)),
      a(*d.Agent),
      printers(&a.Features().Printers()),
      printer(&a.Features().Printer()),
      maintenance(&a.Features().Maintenance()),
      analysis(&a.Features().Analysis()),
      data(&a.Features().Data()),
      edits(&a.Features().Edits()),
      desk(&a.Features().Desk()),
      installs(&a.Features().Installs()),
      operations(&a.Features().Operations()) {
  // Callers may leave Service unset; the system's own control then takes its place.
  if (!d.Service) d.Service = SystemServiceControl();
}

// The tasks started by RestartNow and InstallUpdate hold this, so they must have ended before the
// members go. Cancelling first cuts their delay short; Wait alone would sit through it.
UI::Impl::~Impl() {
  tasks.Cancel();
  tasks.Wait();
}

SysTime UI::Impl::now() const {
  return d.Clock ? d.Clock->Now() : tarnel::Now();
}

void UI::Impl::open(const std::string& url) {
  (void)openShown(url);  // logged there; nothing on the page waits for it
}

// Logs the failure and also returns it, for callers such as OpenLogs that pass it to the page;
// open drops it.
Error UI::Impl::openShown(const std::string& url) {
  Error err = d.Shell->OpenURL(url);
  if (err) d.Log.Warn("ui: could not open", {{"url", url}, {"error", err.Text()}});
  return err;
}

Result<json::Ordered> UI::Impl::Snapshot(const Context&) {
  agent::Snapshot s = a.Snapshot();
  // Fills in a summary just for installs that have an error and no summary yet; one that is
  // already there is kept. The changes are made to this local snapshot before it becomes JSON.
  for (auto& p : s.PendingInstalls) {
    if (!p.Error.empty() && p.Summary.empty()) p.Summary = installSummary(p.Error);
  }
  return explainSnapshot(s.ToJson());
}

Result<json::Ordered> UI::Impl::Connect(const Context& ctx, std::string code, std::string tarnel,
                                        std::string name) {
  auto paired = a.Accounts().Connect(ctx, code, normaliseTarnel(tarnel), name);
  if (!paired) {
    // A service code is an answer and not a failure: the page gets a normal result with the flag
    // and the tenant. Other errors go through friendly and reach the page as errors.
    if (const auto* sc = As<api::ServiceCodeError>(paired.error())) {
      return ConnectResult{.ServiceCode = true, .ServiceTenant = sc->Tenant}.ToJson();
    }
    return Fail(friendly(paired.error()));
  }
  ConnectResult out;
  // The account is read back from a new snapshot taken after pairing. If that shows none, the
  // result still succeeds, with Account left unset.
  if (auto s = a.Snapshot(); s.Account) out.Account = s.Account->ToJson();
  return out.ToJson();
}

Error UI::Impl::Disconnect(const Context& ctx) {
  return friendly(a.Accounts().Disconnect(ctx));
}

Error UI::Impl::SwitchAccount(const Context&, std::string id) {
  return a.Accounts().Switch(id);
}

std::string UI::Impl::PickFolder(const Context&) {
  auto picked = d.Shell->PickOne({.Title = T("pick_folder"), .Folders = true, .CanCreateFolders = true});
  // The page can't tell a closed dialog from a failed one: without a picked path it gets an empty
  // string.
  return picked ? *picked : std::string();
}

std::string UI::Impl::PickFile(const Context&) {
  auto picked = d.Shell->PickOne({.Title = T("pick_file"), .Folders = false, .CanCreateFolders = true});
  return picked ? *picked : std::string();
}

Error UI::Impl::AddFolder(const Context& ctx, std::string name, std::string path, std::string channel,
                          std::string after_send, int64_t settle_seconds, int64_t keep_days, bool recursive) {
  // A blank name falls back to the folder's own: "D:\docs\entrada\" is added as "entrada".
  if (name.empty()) name = lastElement(path);
  std::error_code ec;
  // The error_code form makes an unreadable path count as "not a directory" instead of throwing.
  // The check runs before the session is asked for anything, so a bad path leaves nothing behind.
  if (path.empty() || !fs::is_directory(fsutil::FromUtf8(path), ec)) {
    return Errorf("«%s» no es una carpeta accesible desde este equipo", path);
  }
  api::FolderInput in{.Name = name,
                      .Path = path,
                      .Channel = channel,
                      .Recursive = recursive,
                      .AfterSend = after_send,
                      .KeepDays = keep_days,
                      .SettleSeconds = settle_seconds};
  auto added = a.WithSession([&](agent::Session& s) { return s.AddFolder(ctx, in); });
  if (!added) return friendly(added.error());
  return {};
}

Error UI::Impl::UpdateFolder(const Context& ctx, std::string uuid, Opt<std::string> name,
                             Opt<std::string> channel, Opt<std::string> after_send,
                             Opt<int64_t> settle_seconds, Opt<int64_t> keep_days, Opt<bool> recursive,
                             Opt<bool> active) {
  // Unset options are handed on as unset, so the patch can tell "not given" from false or 0. The
  // path is not among the fields that can be changed here.
  api::FolderPatch patch{.Name = name,
                         .Channel = channel,
                         .Recursive = recursive,
                         .AfterSend = after_send,
                         .KeepDays = keep_days,
                         .SettleSeconds = settle_seconds,
                         .IsActive = active};
  return friendly(a.WithSession([&](agent::Session& s) { return s.UpdateFolder(ctx, uuid, patch); }));
}

Error UI::Impl::RemoveFolder(const Context& ctx, std::string uuid) {
  return friendly(a.WithSession([&](agent::Session& s) { return s.RemoveFolder(ctx, uuid); }));
}

// The active account's mirrored jobs, newest first (limit 0 or less: 200),
// those matching the search text when it is not blank; empty without an
// active account or when the store cannot be read.
json::Ordered UI::Impl::History(const Context&, int64_t limit, std::string search) {
  auto active = a.Cfg().Active();
  if (!active || !a.Store()) return json::Ordered::array();
  // Clamped before the default is chosen: 0 and -5 both give 200, while a huge limit stays huge
  // instead of wrapping to a small or negative number.
  const int n = clampInt(limit);
  Result<std::vector<history::Job>> jobs = a.Store()->Jobs(active->ID, n > 0 ? n : 200, search);
  if (!jobs) {
    d.Log.Debug("history: the jobs could not be read", {{"error", jobs.error()}});
    return json::Ordered::array();
  }
  return detail::toJson(*jobs);
}

// Same rule as History for a missing account or store, but the limit is only clamped here; the
// default of 200 is not applied.
json::Ordered UI::Impl::Events(const Context&, std::vector<std::string> kinds, std::string search,
                               int64_t limit) {
  auto active = a.Cfg().Active();
  if (!active || !a.Store()) return json::Ordered::array();
  // A failed read is logged by the activity log and gives an empty list.
  return detail::toJson(
      history::ActivityLog(*a.Store(), d.Log).Events(active->ID, kinds, search, clampInt(limit)));
}

// The active account's unfinished upload rows, as History.
json::Ordered UI::Impl::Pending(const Context&) {
  auto active = a.Cfg().Active();
  if (!active || !a.Store()) return json::Ordered::array();
  Result<std::vector<history::Item>> rows = a.Store()->Pending(active->ID);
  if (!rows) {
    d.Log.Debug("history: the pending rows could not be read", {{"error", rows.error()}});
    return json::Ordered::array();
  }
  return detail::toJson(*rows);
}

// Blocks until the send ends. Meanwhile CancelSend, called from another thread, can stop it
// through send_cancel, which both reach under send_mu. The lock is held just to set and clear that
// slot, never during the send, or CancelSend would have to wait for the very send it is meant to
// stop.
Result<json::Ordered> UI::Impl::SendFile(const Context& ctx, std::string path, std::string channel,
                                         bool force) {
  auto [c, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(send_mu);
    send_cancel = cancel;
  }
  // The page tells the person which attempt is under way and when the next
  // one goes, rather than only that it is still sending.
  api::RetryWatch watch([this](int attempt, Duration wait) {
    if (!d.Emit) return;
    // The wait is turned into a clock time the page can count down to: a wait of 30 s announced at
    // 10:00:00 gives a next_at of 10:00:30.
    SysTime next = std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()) +
                   std::chrono::duration_cast<SysTime::duration>(wait);
    d.Emit("send-retry", json::Ordered{{"attempt", attempt}, {"next_at", timeutil::FormatRFC3339(next)}});
  });
  // The send gets c, the context that cancel ends, and not ctx; with ctx, CancelSend would have no
  // effect on it.
  auto sent =
      a.WithSession([&](agent::Session& s) { return s.SendFile(c, path, channel, std::nullopt, force); });
  {
    // Emptied before the result is looked at, so that a late CancelSend finds nothing to call,
    // whether the send worked or failed.
    std::lock_guard lock(send_mu);
    send_cancel = nullptr;
  }
  cancel();
  if (!sent) {
    // Tested before friendly, so a person who stopped the send reads that it was cancelled and not
    // an error text.
    if (Is(sent.error(), ErrCanceled)) return Fail(NewError(T("send_cancelled")));
    return Fail(friendly(sent.error()));
  }
  return api::ToJson(*sent);
}

// Does nothing when no send is under way. The cancel function runs with send_mu held, so nothing
// it triggers on this thread may take that lock again.
void UI::Impl::CancelSend(const Context&) {
  std::lock_guard lock(send_mu);
  if (send_cancel) send_cancel();
}

void UI::Impl::PollNow(const Context&) {
  // The shared pointer keeps the session alive during the call even if the agent changes session
  // meanwhile. Refresh runs with or without one.
  if (std::shared_ptr<agent::Session> s = a.CurrentSession()) s->PollFolders();
  a.Refresh();
}

void UI::Impl::OpenTarnel(const Context&) {
  // With an active account the page of its tenant opens; without one, the address comes from the
  // snapshot and the tenant is left empty.
  if (auto acc = a.Cfg().Active()) {
    open(tarnelPage(acc->Tarnel, acc->Tenant, ""));
    return;
  }
  open(tarnelPage(a.Snapshot().Tarnel, "", ""));
}

void UI::Impl::OpenPath(const Context&, std::string path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::path p = fsutil::FromUtf8(path);
  if (fs::exists(p, ec) && !fs::is_directory(p, ec)) {
    // The parent as the same kind of text as the path (a Windows path keeps
    // its backslashes until below).
    auto cut = path.find_last_of("/\\");
    path = cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
  }
  open("file://" + strutil::ReplaceAll(path, "\\", "/"));
}

// Falls back in two steps: a missing file opens the folder it was in, and a file the shell can't
// open has its folder shown instead.
void UI::Impl::OpenFile(const Context& ctx, std::string path) {
  std::error_code ec;
  auto parent = [&] {
    auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
  };
  if (!fs::exists(fsutil::FromUtf8(path), ec)) {
    // The parent is worked out here because OpenPath goes up to the folder only for a file that
    // exists.
    OpenPath(ctx, parent());
    return;
  }
  if (Error err = d.Shell->OpenFile(path)) {
    d.Log.Warn("ui: could not open the file", {{"path", path}, {"error", err.Text()}});
    OpenPath(ctx, path);
  }
}

Error UI::Impl::OpenLogs(const Context&) {
  return openShown("file://" + strutil::ReplaceAll(fsutil::ToUtf8(d.Dir), "\\", "/"));
}

std::string UI::Impl::Language(const Context&) {
  std::string lang = a.Cfg().Language();
  return lang.empty() ? "es" : lang;
}

Error UI::Impl::SetLanguage(const Context&, std::string language) {
  // Refused before anything is changed, so the settings, the window's texts and the notices keep
  // agreeing on one language.
  if (language != "es" && language != "en") return NewError("es | en");
  a.Cfg().SetLanguage(language);
  // The ui:: is needed: inside this class the plain name means this method. Window texts and
  // notices each hold their own language, so both are told. If the save below fails, its error is
  // returned with the new language already in use.
  ui::SetLanguage(language);
  notice::SetLanguage(language);
  return a.Cfg().Save();
}

namespace {

// "504 sent, 2 failed" ("none" when empty): counts in words, for the person
// who reads the diagnostics out to support.
std::string countsText(const std::optional<std::map<std::string, int64_t>>& m) {
  std::string out;
  if (m) {
    for (const auto& [k, v] : *m) {  // std::map: sorted by key
      // Zero counts are left out, and a map of zeros alone reads "none". Keys come in alphabetical
      // order with underscores as spaces: {failed: 2, in_queue: 3, sent: 0} gives "2 failed, 3 in
      // queue".
      if (v == 0) continue;
      if (!out.empty()) out += ", ";
      out += fmt::format("{} {}", v, strutil::ReplaceAll(k, "_", " "));
    }
  }
  return out.empty() ? "none" : out;
}

// The system this program was built for, which is the one it runs on.
constexpr std::string_view kSystemName =
#if defined(_WIN32)
    "windows";
#elif defined(__linux__)
    "linux";
#else
    "posix";
#endif
constexpr std::string_view kMachineName =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#else
    "other";
#endif

}  // namespace

// Takes one snapshot and writes the state lines from it, so they describe the same moment. The
// error, account and folder lines appear only when there is something to show; queue and today are
// written even when empty, as "none".
std::string UI::Impl::Diagnostics(const Context&) {
  agent::Snapshot s = a.Snapshot();
  std::string out;
  auto line = [&](std::string text) { out += text + "\n"; };
  line(fmt::format("MORVIK Tarnel Local {} ({})", api::kProgramVersion, TARNEL_COMMIT));
  line(fmt::format("{}/{} · {} · host {}", kSystemName, kMachineName, sysinfo::OSVersion(),
                   sysinfo::Hostname()));
  line(fmt::format("config: {}", fsutil::ToUtf8(d.Dir / "config.json")));
  line(fmt::format("install: {}", a.Cfg().DeviceUUID()));
  line(fmt::format("connection: {} · realtime: {} · paused(tarnel={} local={})", s.Connection, s.Realtime,
                   s.PausedTarnel, s.PausedLocal));
  if (!s.LastError.empty()) line("last error: " + s.LastError);
  if (s.Account)
    line(
        fmt::format("account: {} · {} · {}", s.Account->Tarnel, s.Account->TenantName, s.Account->UserEmail));
  line("queue: " + countsText(s.Queue));
  line("today: " + countsText(s.Today));
  if (s.Folders) {
    for (const auto& f : *s.Folders) {
      line(fmt::format("folder: {} → {} [{}] state={} {} pending={}", f.Folder.Path, f.ChannelName,
                       f.Folder.AfterSend, f.State, f.StateError, f.Pending));
    }
  }
  return out;
}

void UI::Impl::CopyText(const Context&, std::string text) {
  if (Error err = d.Shell->SetClipboard(text))
    d.Log.Warn("ui: the clipboard refused", {{"error", err.Text()}});
}

json::Ordered UI::Impl::CheckUpdate(const Context& ctx) {
  update::Updater u;
  // The session's client is preferred. Without a session, one made from the active account's
  // address will do for the check; with no account either, there is nowhere to ask and an empty
  // check is returned.
  if (std::shared_ptr<agent::Session> s = a.CurrentSession()) {
    u.Client = s->client;
  } else if (auto acc = a.Cfg().Active()) {
    u.Client = api::New(acc->Tarnel);
  } else {
    return update::Check{}.ToJson();
  }
  u.Dir = fsutil::ToUtf8(d.Dir);
  u.Log = d.Log;
  // A service on this computer that installs updates itself: the window only
  // reports the release.
  u.Defer = [this] { return update::ServiceInstallsUpdates(false, {}, now()); };
  update::Check check = u.check(ctx);
  // InstallUpdate later reads this view from desk, so an offer has to be stored here first. A
  // check that finds nothing leaves an earlier view in place.
  if (check.Available) {
    auto view = std::make_shared<agent::UpdateView>();
    view->Version = check.Version;
    view->URL = check.URL;
    view->Ready = !check.Path.empty();
    view->Path = check.Path;
    view->Error = check.Error;
    view->ByService = check.ByService;
    desk->SetUpdate(view);
  }
  json::Ordered out = check.ToJson();
  // Only the JSON answer is reworded; the view stored in desk keeps the error as the check gave
  // it.
  if (auto e = out.find("error"); e != out.end() && e->is_string()) {
    Plain words = plainWords(e->get<std::string>());
    if (!words.Detail.empty()) {
      *e = words.Text;
      // Added after the text is written through e: a new key can move the entries of an ordered
      // object, and e would no longer be valid.
      out["error_detail"] = words.Detail;
    }
  }
  return out;
}

// Starts the program named in the service's status file, then closes this window. An unreadable
// status, an empty name or a program that fails the check below ends the call with an error and
// leaves the window open.
Error UI::Impl::RestartNow(const Context&) {
  const std::filesystem::path dir = svcstatus::Dir();
  auto [status, ok] = svcstatus::Read(dir);
  if (!ok || status.Exe.empty()) return NewError("no updated program to start");
  // The status file names the program this window starts: only one the
  // service published, of this window's own installation.
  Result<std::filesystem::path> own = platform::ExecutablePath();
  // The check needs this window's own path to compare with, so when that can't be read the result
  // is empty and nothing is started.
  std::string exe = own ? update::trustedServiceExe(dir, status.Exe, fsutil::ToUtf8(*own)) : "";
  if (exe.empty()) {
    d.Log.Warn("ui: the service's status names a program this window does not start", {{"exe", status.Exe}});
    return NewError("no updated program to start");
  }
  if (Error err = update::Restart(fsutil::FromUtf8(exe))) return err;
  // Waiting in a task lets this call return its answer before the window closes. If the wait is
  // cut short, Quit is not called from here.
  tasks.Go([this](const Context& c) {
    if (Sleep(c, d.QuitDelayRestart)) d.Shell->Quit();
  });
  return {};
}

Error UI::Impl::InstallUpdate(const Context&) {
  // Holding the shared pointer keeps this offer whole even if a new check replaces it in desk. An
  // offer without a path has no downloaded installer to run.
  std::shared_ptr<const agent::UpdateView> offer = desk->Update();
  if (!offer || offer->Path.empty()) return NewError("no installer downloaded");
  if (Error err = update::Install(offer->Path)) return err;
  tasks.Go([this](const Context& c) {
    if (Sleep(c, d.QuitDelayInstall)) d.Shell->Quit();
  });
  return {};
}

void UI::Impl::Quit(const Context&) {
  d.Shell->Quit();
}

std::vector<std::string> UI::Impl::PendingFiles(const Context&) {
  return d.TakeFiles ? d.TakeFiles() : std::vector<std::string>{};
}

}  // namespace tarnel::ui
