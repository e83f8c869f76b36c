// The UI service object: its state, the method table and the dispatch by name.
// The methods themselves are in account.cpp (account, folders, sending,
// settings) and printing.cpp (printers, edits, data, the Windows service).
#include "internal/ui/service.hpp"

#include "internal/agent/desk.hpp"
#include "internal/localdata/localdata.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/print/printers.hpp"
#include "internal/printer/virtual_printer.hpp"
#include "internal/ui/service_impl.hpp"
#include "internal/ui/table.hpp"

namespace tarnel::ui {

namespace {

using namespace std::chrono_literals;
using detail::bind;
using I = UI::Impl;

// Every method of the page, in one place: its name, its deadline (none when
// it does not reach the network or a child process) and its function, the
// service's own or a feature object's as it stands.
const detail::Method<I> kMethods[] = {
    // account, folders, sending and settings
    bind<&I::Snapshot>("Snapshot"),
    bind<&I::Connect>("Connect", 60s),
    bind<&I::Disconnect>("Disconnect", 30s),
    bind<&I::SwitchAccount>("SwitchAccount"),
    bind<&I::PickFolder>("PickFolder"),
    bind<&I::PickFile>("PickFile"),
    bind<&I::AddFolder>("AddFolder", 30s),
    bind<&I::UpdateFolder>("UpdateFolder", 30s),
    bind<&I::RemoveFolder>("RemoveFolder", 30s),
    bind<&I::History>("History"),
    bind<&I::Events>("Events"),
    bind<&I::Pending>("Pending"),
    bind<&I::SendFile>("SendFile", 10min),
    bind<&I::CancelSend>("CancelSend"),
    bind<&I::desk, &agent::Desk::SetPaused>("SetPaused"),
    bind<&I::PollNow>("PollNow"),
    bind<&I::OpenTarnel>("OpenTarnel"),
    bind<&I::OpenPath>("OpenPath"),
    bind<&I::OpenFile>("OpenFile"),
    bind<&I::OpenLogs>("OpenLogs"),
    bind<&I::Language>("Language"),
    bind<&I::SetLanguage>("SetLanguage"),
    bind<&I::Diagnostics>("Diagnostics"),
    bind<&I::CopyText>("CopyText"),
    bind<&I::CheckUpdate>("CheckUpdate", 5min),
    bind<&I::RestartNow>("RestartNow"),
    bind<&I::InstallUpdate>("InstallUpdate"),
    bind<&I::desk, &agent::Desk::SetAutostart>("SetAutostart"),
    bind<&I::Quit>("Quit"),
    bind<&I::PendingFiles>("PendingFiles"),
    // printers, installs, fixes, operations, analysis and held jobs
    bind<&I::OfficePrinters>("OfficePrinters", 30s),
    bind<&I::InstallOnThisComputer>("InstallOnThisComputer", 15min),
    bind<&I::InstallStatus>("InstallStatus", 20s),
    bind<&I::RunPendingInstall>("RunPendingInstall", 15min),
    bind<&I::maintenance, &maint::Maintenance::RunPendingFix>("RunPendingFix", 10min),
    bind<&I::maintenance, &maint::Maintenance::SnoozeFix>("SnoozeFix"),
    bind<&I::RunPendingOperation>("RunPendingOperation", 10min),
    bind<&I::maintenance, &maint::Maintenance::CheckQueuesNow>("CheckQueuesNow"),
    bind<&I::analysis, &maint::Analysis::AnalysisTargets>("AnalysisTargets", 60s),
    bind<&I::analysis, &maint::Analysis::StartAnalysis>("StartAnalysis"),
    bind<&I::analysis, &maint::Analysis::ResetAnalysis>("ResetAnalysis"),
    bind<&I::analysis, &maint::Analysis::ResolveProblem>("ResolveProblem", 10min),
    bind<&I::analysis, &maint::Analysis::AskForHelp>("AskForHelp"),
    bind<&I::maintenance, &maint::Maintenance::KeepTrying>("KeepTrying"),
    bind<&I::maintenance, &maint::Maintenance::CancelHeldJob>("CancelHeldJob", 60s),
    // edits, data connections, settings and the virtual printer
    bind<&I::FinishEdit>("FinishEdit", 10min),
    bind<&I::edits, &edit::Manager::Discard>("DiscardEdit"),
    bind<&I::edits, &edit::Manager::Retry>("RetryEdit"),
    bind<&I::OpenTarnelPrinters>("OpenTarnelPrinters"),
    bind<&I::SaveDataConnection>("SaveDataConnection", 30s),
    bind<&I::SaveApiConnection>("SaveApiConnection", 30s),
    bind<&I::data, &localdata::Connections::Test>("TestDataConnection", 60s),
    bind<&I::data, &localdata::Connections::Remove>("RemoveDataConnection", 30s),
    bind<&I::desk, &agent::Desk::SetSendTo>("SetSendTo"),
    bind<&I::printers, &print::Printers::SetPrinterShared>("SetPrinterShared"),
    bind<&I::DeepLink>("DeepLink"),
    bind<&I::printer, &printer::VirtualPrinter::SetPrinter>("SetPrinter"),
    bind<&I::printer, &printer::VirtualPrinter::RepairPrinter>("RepairPrinter"),
    bind<&I::AddOutputFolder>("AddOutputFolder", 30s),
    bind<&I::UpdateOutputFolder>("UpdateOutputFolder", 30s),
    bind<&I::RemoveOutputFolder>("RemoveOutputFolder", 30s),
    bind<&I::RefreshPrinters>("RefreshPrinters"),
    bind<&I::printer, &printer::VirtualPrinter::PrintJobs>("PrintJobs"),
    bind<&I::printer, &printer::VirtualPrinter::ResolvePrintJob>("ResolvePrintJob"),
    bind<&I::printer, &printer::VirtualPrinter::DiscardPrintJob>("DiscardPrintJob"),
    // the Windows service (each elevated run has its own deadline)
    bind<&I::ServiceState>("ServiceState"),
    bind<&I::InstallService>("InstallService"),
    bind<&I::InstallServiceWithCode>("InstallServiceWithCode"),
    bind<&I::StartService>("StartService"),
    bind<&I::StopService>("StopService"),
    bind<&I::UninstallService>("UninstallService"),
};

const detail::Method<I>* find(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

}  // namespace

UI::UI(Deps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

UI::~UI() = default;

Result<json::Ordered> UI::Call(const Context& ctx, std::string_view method, const json::Value& args) {
  const auto* m = find(method);
  if (!m) return Fail(Errorf("no such method: %s", method));
  Result<json::Ordered> out;
  if (m->Timeout > Duration::zero()) {
    // The deadline ends with the method.
    auto [c, cancel] = WithTimeout(ctx, m->Timeout);
    out = m->Call(*impl_, c, m->Name, args);
    cancel();
  } else {
    out = m->Call(*impl_, ctx, m->Name, args);
  }
  // The page shows a failure's text as it stands: in words for a person,
  // the technical text kept for the log and the page's details.
  if (!out) {
    Error shown = friendly(out.error());
    if (const auto* e = As<Explained>(shown))
      impl_->d.Log.Warn("ui: call failed", {{"method", m->Name}, {"error", e->Detail}});
    return Fail(shown);
  }
  return out;
}

CallHandler UI::Handler() {
  return
      [this](const Context& ctx, const std::string& name, const json::Value& args) -> Result<json::Ordered> {
        std::string prefix = std::string(QualifiedName) + ".";
        if (!name.starts_with(prefix)) return Fail(Errorf("no such service: %s", name));
        return Call(ctx, std::string_view(name).substr(prefix.size()), args);
      };
}

std::vector<std::string> UI::Methods() {
  std::vector<std::string> out;
  for (const auto& m : kMethods) out.emplace_back(m.Name);
  return out;
}

Duration UI::Timeout(std::string_view method) {
  const auto* m = find(method);
  return m ? m->Timeout : Duration{};
}

void UI::startEdit(const Context& ctx, const deeplink::Link& link) {
  impl_->startEdit(ctx, link);
}
bool UI::editConfirm(const edit::Request& req) {
  return impl_->editConfirm(req);
}
Error UI::elevate(const Context& ctx, const std::vector<std::string>& args) {
  return impl_->elevate(ctx, args);
}

}  // namespace tarnel::ui
