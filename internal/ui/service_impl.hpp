// Inside the UI service: the object behind UI, one member function per method
// of the page, each taking the call's context and its positional arguments.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/task.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/table.hpp"

namespace tarnel::localdata {
class Connections;
}
namespace tarnel::maint {
class Analysis;
class Maintenance;
}  // namespace tarnel::maint
namespace tarnel::print {
class Installs;
class Operations;
class Printers;
}  // namespace tarnel::print
namespace tarnel::agent {
class Desk;
template <typename T>
class Lent;
}  // namespace tarnel::agent
namespace tarnel::printer {
class VirtualPrinter;
}

namespace tarnel::ui {

struct UI::Impl {
  explicit Impl(Deps deps);
  ~Impl();

  using Fields = detail::Fields;
  template <typename T>
  using Opt = std::optional<T>;
  using Json = json::Ordered;

  Deps d;
  agent::Agent& a;
  // The agent's feature objects, whose methods the table binds as they stand.
  print::Printers* const printers;
  printer::VirtualPrinter* const printer;
  maint::Maintenance* const maintenance;
  maint::Analysis* const analysis;
  localdata::Connections* const data;
  edit::Manager* const edits;
  // The person's switches and the update on offer.
  agent::Desk* const desk;
  // The running session's install orders and queue operations.
  agent::Lent<print::Installs>* const installs;
  agent::Lent<print::Operations>* const operations;
  // The delayed quits; joined when the service goes.
  TaskGroup tasks;
  // The send in progress' cancel, for CancelSend.
  std::mutex send_mu;
  CancelFunc send_cancel;

  SysTime now() const;
  void open(const std::string& url);        // in the default browser; a failure is logged
  Error openShown(const std::string& url);  // the same, the failure also returned

  // ---- account, folders, sending and settings (account.cpp) ----
  Result<Json> Snapshot(const Context& ctx);
  Result<Json> Connect(const Context& ctx, std::string code, std::string tarnel, std::string name);
  Error Disconnect(const Context& ctx);
  Error SwitchAccount(const Context& ctx, std::string id);
  std::string PickFolder(const Context& ctx);
  std::string PickFile(const Context& ctx);
  Error AddFolder(const Context& ctx, std::string name, std::string path, std::string channel,
                  std::string after_send, int64_t settle_seconds, int64_t keep_days, bool recursive);
  Error UpdateFolder(const Context& ctx, std::string uuid, Opt<std::string> name, Opt<std::string> channel,
                     Opt<std::string> after_send, Opt<int64_t> settle_seconds, Opt<int64_t> keep_days,
                     Opt<bool> recursive, Opt<bool> active);
  Error RemoveFolder(const Context& ctx, std::string uuid);
  Json History(const Context& ctx, int64_t limit, std::string search);
  Json Events(const Context& ctx, std::vector<std::string> kinds, std::string search, int64_t limit);
  Json Pending(const Context& ctx);
  Result<Json> SendFile(const Context& ctx, std::string path, std::string channel, bool force);
  // Ends the send under way, if any (it then fails as cancelled).
  void CancelSend(const Context& ctx);
  void PollNow(const Context& ctx);
  void OpenTarnel(const Context& ctx);
  void OpenPath(const Context& ctx, std::string path);
  void OpenFile(const Context& ctx, std::string path);
  Error OpenLogs(const Context& ctx);
  std::string Language(const Context& ctx);
  Error SetLanguage(const Context& ctx, std::string language);
  std::string Diagnostics(const Context& ctx);
  void CopyText(const Context& ctx, std::string text);
  Json CheckUpdate(const Context& ctx);
  Error RestartNow(const Context& ctx);
  Error InstallUpdate(const Context& ctx);
  void Quit(const Context& ctx);
  std::vector<std::string> PendingFiles(const Context& ctx);

  // ---- printers, installs and queue operations (printing.cpp) ----
  Result<Json> OfficePrinters(const Context& ctx);
  Result<Json> InstallOnThisComputer(const Context& ctx, int64_t unit, std::string queue);
  Result<Json> InstallStatus(const Context& ctx, std::string uuid);
  Error RunPendingInstall(const Context& ctx, std::string uuid);
  Error RunPendingOperation(const Context& ctx, std::string uuid);

  // ---- edits, data connections, settings and output folders ----
  Error FinishEdit(const Context& ctx, std::string id);
  Error OpenTarnelPrinters(const Context& ctx);
  Result<Json> SaveDataConnection(const Context& ctx, std::string id, std::string name, std::string kind,
                                  std::string host, int64_t port, std::string database, std::string user,
                                  std::string password, std::string options, std::vector<std::string> tables);
  Result<Json> SaveApiConnection(const Context& ctx, std::string id, std::string name, std::string base,
                                 std::string login, std::string user, std::string password,
                                 std::string token_path, std::vector<std::string> allow);
  Json DeepLink(const Context& ctx);
  Error AddOutputFolder(const Context& ctx, std::string name, std::string path, std::string pattern,
                        std::string on_exists);
  Error UpdateOutputFolder(const Context& ctx, std::string uuid, Opt<std::string> name,
                           Opt<std::string> pattern, Opt<std::string> on_exists, Opt<bool> active);
  Error RemoveOutputFolder(const Context& ctx, std::string uuid);
  void RefreshPrinters(const Context& ctx);

  // ---- the Windows service (printing.cpp) ----
  Result<Json> ServiceState(const Context& ctx);
  Result<Json> InstallService(const Context& ctx);
  Result<Json> InstallServiceWithCode(const Context& ctx, std::string code);
  Result<Json> StartService(const Context& ctx);
  Result<Json> StopService(const Context& ctx);
  Result<Json> UninstallService(const Context& ctx);
  Result<Json> control(const Context& ctx, const std::string& verb);

  // ---- not bound ----
  void startEdit(const Context& ctx, const deeplink::Link& link);
  bool editConfirm(const edit::Request& req);
  Error elevate(const Context& ctx, const std::vector<std::string>& args);
  void editError(const std::string& text);
};

// The last element of a Windows or POSIX path, trailing separators aside.
std::string lastElement(std::string_view path);

}  // namespace tarnel::ui
