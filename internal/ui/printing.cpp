// The UI service's methods for printers and installs, queue operations,
// edits, data connections, output folders and the Windows service (the
// feature objects' own methods are bound in service.cpp as they stand); and the edit link, the edit
// confirmation and the elevation function that the window host hands to the agent.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/agent/agent.hpp"
#include "internal/api/api.hpp"
#include "internal/base/strutil.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/print/helper_result.hpp"
#include "internal/ui/service_impl.hpp"
#include "internal/ui/texts.hpp"

namespace tarnel::ui {

using namespace std::chrono_literals;

namespace {

// The page's forms of the Tarnel's install records (the Tarnel's own keys).
json::Ordered orderJson(const api::InstallOrder& o) {
  json::Ordered j;
  j["uuid"] = o.UUID;
  j["status"] = o.Status;
  j["error"] = o.Error;
  j["summary"] = o.Summary;
  j["queue"] = o.Queue;
  j["device"] =
      o.Device ? json::Ordered{{"name", o.Device->Name}, {"mode", o.Device->Mode}} : json::Ordered(nullptr);
  j["done_at"] = o.DoneAt;
  return j;
}

json::Ordered officeJson(const api::OfficePrinters& o) {
  json::Ordered j;
  j["site"] = o.Site ? json::Ordered{{"id", o.Site->ID}, {"name", o.Site->Name}} : json::Ordered(nullptr);
  json::Ordered list = json::Ordered::array();
  for (const auto& p : o.Printers) {
    json::Ordered e;
    e["unit"] = p.Unit;
    e["name"] = p.Name;
    e["model"] = p.Model;
    e["vendor"] = p.Vendor;
    e["ip"] = p.IP;
    e["site"] = p.Site;
    e["installed_here"] = p.InstalledHere;
    e["driver"] = p.Driver ? json::Ordered{{"kind", p.Driver->Kind},
                                           {"name", p.Driver->Name},
                                           {"version", p.Driver->Version},
                                           {"reason", p.Driver->Reason},
                                           {"hint", p.Driver->Hint}}
                           : json::Ordered(nullptr);
    e["installable"] = p.Installable;
    e["reason"] = p.Reason;
    list.push_back(std::move(e));
  }
  j["printers"] = std::move(list);
  return j;
}

void summarise(api::InstallOrder& o) {
  if (o.Summary.empty() && !o.Error.empty()) o.Summary = installSummary(o.Error);
}

}  // namespace

// ---- printers, installs and queue operations ----
// The install orders and queue operations belong to the running session;
// the queues' maintenance and the analysis are bound as they stand.

Result<json::Ordered> UI::Impl::OfficePrinters(const Context& ctx) {
  auto office = installs->With([&](print::Installs& in) { return in.OfficePrinters(ctx); });
  if (!office) return Fail(friendly(office.error()));
  return officeJson(*office);
}

Result<json::Ordered> UI::Impl::InstallOnThisComputer(const Context& ctx, int64_t unit, std::string queue) {
  api::InstallRequest req{.Queue = std::string(strutil::TrimSpace(queue))};
  auto [reply, err] = installs->With([&](print::Installs& in) { return in.InstallOffice(ctx, unit, req); });
  if (!reply) {
    if (err) return Fail(friendly(err));
    return Fail(NewError("the Tarnel gave no answer"));
  }
  if (err) {
    // An install that failed here reaches the page as a failed order, with
    // the reason, rather than as a refused call.
    reply->Install.Status = "failed";
    if (reply->Install.Error.empty()) reply->Install.Error = err.Text();
  }
  summarise(reply->Install);
  return json::Ordered{{"via", reply->Via}, {"install", orderJson(reply->Install)}};
}

Result<json::Ordered> UI::Impl::InstallStatus(const Context& ctx, std::string uuid) {
  auto order = installs->With([&](print::Installs& in) { return in.InstallStatus(ctx, uuid); });
  if (!order) return Fail(friendly(order.error()));
  summarise(*order);
  return orderJson(*order);
}

Error UI::Impl::RunPendingInstall(const Context& ctx, std::string uuid) {
  return installs->With([&](print::Installs& in) { return in.RunPendingInstall(ctx, uuid); });
}

Error UI::Impl::RunPendingOperation(const Context& ctx, std::string uuid) {
  return operations->With([&](print::Operations& ops) { return ops.RunPendingOperation(ctx, uuid); });
}

// ---- edits, data connections, settings and the virtual printer ----

// An edit sends through the running session's client.
Error UI::Impl::FinishEdit(const Context& ctx, std::string id) {
  return a.WithSession([&](agent::Session& s) { return edits->Finish(ctx, s.client, id); });
}

Error UI::Impl::OpenTarnelPrinters(const Context&) {
  auto acc = a.Cfg().Active();
  if (!acc) return NewError(T("plain.revoked"));
  return openShown(tarnelPage(acc->Tarnel, acc->Tenant, "printers"));
}

Result<json::Ordered> UI::Impl::SaveDataConnection(const Context& ctx, std::string id, std::string name,
                                                   std::string kind, std::string host, int64_t port,
                                                   std::string database, std::string user,
                                                   std::string password, std::string options,
                                                   std::vector<std::string> tables) {
  config::DataConnection c{.ID = id,
                           .Name = name,
                           .Kind = kind,
                           .Host = host,
                           .Port = port,
                           .Database = database,
                           .User = user,
                           .Tables = tables,
                           .Options = options};
  auto saved = data->Save(ctx, std::move(c), std::move(password));
  if (!saved) return Fail(saved.error());
  return config::ToJson(*saved);
}

Result<json::Ordered> UI::Impl::SaveApiConnection(const Context& ctx, std::string id, std::string name,
                                                  std::string base, std::string login, std::string user,
                                                  std::string password, std::string token_path,
                                                  std::vector<std::string> allow) {
  auto saved =
      data->Save(ctx, apiConnection(id, name, base, login, user, token_path, allow), std::move(password));
  if (!saved) return Fail(saved.error());
  return config::ToJson(*saved);
}

json::Ordered UI::Impl::DeepLink(const Context&) {
  std::optional<deeplink::Link> link = d.TakeLink ? d.TakeLink() : std::nullopt;
  return link ? link->ToJson() : json::Ordered(nullptr);
}

// The output folders change on the Tarnel through the running session's
// client, and in config.json; the session then pulls the configuration.
Error UI::Impl::AddOutputFolder(const Context& ctx, std::string name, std::string path, std::string pattern,
                                std::string on_exists) {
  if (name.empty()) name = lastElement(path);
  api::OutputFolderInput in{.Name = name, .Path = path, .Pattern = pattern, .OnExists = on_exists};
  return a.WithSession([&](agent::Session& s) -> Error {
    Result<api::OutputFolder> added = print::AddOutputFolder(ctx, &s.client, a.Cfg(), in, d.Log);
    if (!added) return added.error();
    s.KickRefresh();
    return {};
  });
}

Error UI::Impl::UpdateOutputFolder(const Context& ctx, std::string uuid, Opt<std::string> name,
                                   Opt<std::string> pattern, Opt<std::string> on_exists, Opt<bool> active) {
  api::OutputFolderPatch patch{.Name = name, .Pattern = pattern, .OnExists = on_exists, .IsActive = active};
  return a.WithSession([&](agent::Session& s) {
    Error err = print::UpdateOutputFolder(ctx, &s.client, uuid, patch);
    if (!err) s.KickRefresh();
    return err;
  });
}

Error UI::Impl::RemoveOutputFolder(const Context& ctx, std::string uuid) {
  return a.WithSession([&](agent::Session& s) {
    Error err = print::RemoveOutputFolder(ctx, &s.client, a.Cfg(), uuid, d.Log);
    if (!err) s.KickRefresh();
    return err;
  });
}

void UI::Impl::RefreshPrinters(const Context&) {
  printers->RedetectPrinters();
  print::KickPrinting(printers->State());
  a.Refresh();
}

// ---- the Windows service ----

namespace {
constexpr auto kElevated = 5min;  // one elevated run (or an install's two)
constexpr auto kServiceCode = 60s;
}  // namespace

Result<json::Ordered> UI::Impl::ServiceState(const Context&) {
  return d.Service->Query().ToJson();
}

Result<json::Ordered> UI::Impl::InstallService(const Context& ctx) {
  // The service pairs as a computer of its own, with a one-off code that
  // this computer's session asks the Tarnel for.
  auto [ask, cancel_ask] = WithTimeout(ctx, kServiceCode);
  Result<std::string> code = a.Accounts().ServiceConnectCode(ask);
  cancel_ask();
  if (!code) return Fail(friendly(code.error()));
  std::string device = a.Accounts().DeviceName();
  std::string name = device.empty() ? "" : device + " " + T("svc.suffix");
  auto [run, cancel] = WithTimeout(ctx, kElevated);
  Error err = d.Service->Install(run, *code, name, a.Snapshot().Tarnel);
  cancel();
  ui::ServiceState st = d.Service->Query();
  if (err) return Fail(serviceError(err));
  return st.ToJson();
}

Result<json::Ordered> UI::Impl::InstallServiceWithCode(const Context& ctx, std::string code) {
  std::string c(strutil::TrimSpace(code));
  if (c.empty()) return Fail(NewError(T("svc.no_code")));
  auto [run, cancel] = WithTimeout(ctx, kElevated);
  Error err = d.Service->Install(run, c, "", a.Snapshot().Tarnel);
  cancel();
  ui::ServiceState st = d.Service->Query();
  if (err) return Fail(serviceError(err));
  return st.ToJson();
}

Result<json::Ordered> UI::Impl::control(const Context& ctx, const std::string& verb) {
  auto [run, cancel] = WithTimeout(ctx, kElevated);
  Error err = d.Service->Control(run, verb);
  cancel();
  // The state as it ended up, also after a refusal halfway.
  ui::ServiceState st = d.Service->Query();
  if (err) return Fail(serviceError(err));
  return st.ToJson();
}

Result<json::Ordered> UI::Impl::StartService(const Context& ctx) {
  return control(ctx, "start");
}
Result<json::Ordered> UI::Impl::StopService(const Context& ctx) {
  return control(ctx, "stop");
}
Result<json::Ordered> UI::Impl::UninstallService(const Context& ctx) {
  return control(ctx, "uninstall");
}

Error UI::Impl::elevate(const Context& ctx, const std::vector<std::string>& args) {
  auto [run, cancel] = WithTimeout(ctx, kElevated);
  Error err = d.Service->RunElevated(run, args);
  cancel();
  // The agent tells "not now" from a failure by this error's identity.
  if (Is(err, ErrElevationDeclined)) return print::ErrAdminDeclined;
  return err;
}

// ---- edit links and their confirmation ----

void UI::Impl::editError(const std::string& text) {
  if (d.Emit) d.Emit("edit-error", json::Ordered(text));
}

void UI::Impl::startEdit(const Context& ctx, const deeplink::Link& link) {
  agent::Snapshot s = a.Snapshot();
  if (!s.Account || !sameTarnel(link.Tarnel, s.Account->Tarnel)) {
    d.Log.Warn("edit link from another tarnel ignored", {{"tarnel", link.Tarnel}});
    editError(T("edit_not_paired"));
    return;
  }
  if (link.Tenant != s.Account->Tenant) {
    const agent::AccountView* match = nullptr;
    if (s.Accounts) {
      for (const auto& acc : *s.Accounts) {
        if (acc.Tenant == link.Tenant) {
          match = &acc;
          break;
        }
      }
    }
    if (!match || a.Accounts().Switch(match->ID)) {
      editError(T("edit_not_paired"));
      d.Shell->ShowWindow();
      return;
    }
    // The new account's session needs a moment to start.
    if (!Sleep(ctx, d.SwitchPause)) return;
  }
  // The session's context, not the caller's: the watch ends with the session.
  auto started = a.WithSession([&](agent::Session& s) { return edits->Start(s.ctx(), s.client, link.Ref); });
  if (started.Err && !Is(started.Err, edit::ErrDeclined)) {
    d.Log.Warn("edit could not start", {{"ref", link.Ref}, {"error", started.Err.Text()}});
    editError(friendly(started.Err).Text());
  }
  d.Shell->ShowWindow();
}

bool UI::Impl::editConfirm(const edit::Request& req) {
  std::string label =
      req.Title.empty() || req.Title == req.FileName ? req.FileName : req.Title + " (" + req.FileName + ")";
  auto acc = a.Cfg().Active();
  std::string workspace = acc ? acc->TenantName : "";
  d.Shell->ShowWindow();

  // One slot, filled by the first answer; a later one finds nobody waiting.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
  };
  auto slot = std::make_shared<Slot>();
  // The limit is read on the service's clock, so a test can move it, and
  // taken before the question is put: the two minutes run from the asking.
  const SysTime until = now() + 120s;
  const std::string open_it = T("edit_confirm_open"), cancel = T("cancel");
  d.Shell->Ask({.Title = T("edit_confirm_title"),
                .Message = Tf("edit_confirm_body", {label, humanBytes(req.Bytes), workspace}),
                .Buttons = {cancel, open_it},
                .Default = cancel,
                .Cancel = cancel},
               [slot, open_it](const std::string& button) {
                 std::lock_guard lock(slot->mu);
                 if (slot->answer) return;
                 slot->answer = button == open_it;
                 slot->cv.notify_all();
               });
  // The wait wakes often enough to notice the clock moving.
  std::unique_lock lock(slot->mu);
  while (!slot->answer) {
    if (now() >= until) return false;
    slot->cv.wait_for(lock, 50ms);
  }
  return *slot->answer;
}

}  // namespace tarnel::ui
