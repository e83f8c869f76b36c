// The whole of the agent as the window shows it, built in one call without
// any network traffic: one plain record the window serialises and hands to
// its page unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"
#include "internal/edit/edit.hpp"
#include "internal/localdata/localdata.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/maint/maint.hpp"
#include "internal/print/install_orders.hpp"
#include "internal/print/printing.hpp"
#include "internal/print/queueops.hpp"
#include "internal/printer/virtual_printer.hpp"

namespace tarnel::agent {

// One paired account of config.json.
struct AccountView {
  std::string ID{};
  std::string Tarnel{};
  std::string Tenant{};
  std::string TenantName{};
  std::string UserName{};
  std::string UserEmail{};
  std::string DeviceName{};
  bool Active = false;

  json::Ordered ToJson() const;
};

// One watched folder of the held configuration: the folder's own keys at the
// top level, then what this computer knows of it.
struct FolderView {
  api::Folder Folder{};
  std::string ChannelName{};
  std::string State{};       // of its running watcher; empty when none runs
  std::string StateError{};  // the watcher's last error
  int64_t Pending = 0;       // rows not finished
  int64_t SentToday = 0;     // jobs of the folder mirrored since local midnight

  json::Ordered ToJson() const;
};

// The update on offer, as the window's release check and download last told.
struct UpdateView {
  std::string Version{};
  std::string URL{};
  bool Ready = false;  // the installer is at Path
  std::string Path{};
  std::string Error{};
  bool ByService = false;  // the service installs updates itself
  bool Restart = false;    // a newer version is installed; the window waits to be started on it

  json::Ordered ToJson() const;
};

// Written under its field names, not snake case.
struct SnapshotLimits {
  int64_t MaxUploadBytes = 0;
  int64_t ChunkBytes = 0;
};

// Lists and records held in std::optional are written as null when absent.
struct Snapshot {
  // Rises with each snapshot the agent takes: one begun later holds nothing older.
  uint64_t Seq = 0;
  std::string Version{};
  std::string Connection{};
  std::string Realtime{};
  std::string LastError{};
  std::optional<AccountView> Account;
  std::optional<std::vector<AccountView>> Accounts;
  bool PausedTarnel = false;
  bool PausedLocal = false;
  std::optional<std::vector<api::Channel>> Channels;
  std::optional<std::vector<FolderView>> Folders;
  std::optional<std::map<std::string, int64_t>> Queue;
  std::optional<std::map<std::string, int64_t>> Today;
  SnapshotLimits Limits;
  SysTime ConfigAt{};
  std::optional<UpdateView> Update;
  std::string Tarnel{};
  bool TarnelEditable = false;
  printer::PrinterView Printer;
  print::PrintingView Printing;
  std::vector<edit::Session> Edits;
  bool SendTo = false;
  std::optional<localdata::LocalDataView> LocalData;
  bool Autostart = false;
  std::optional<std::vector<std::string>> Notices;
  std::vector<print::PendingInstallView> PendingInstalls;
  std::optional<std::vector<print::PendingOperationView>> PendingOperations;
  std::optional<maint::MaintenanceView> Maintenance;
  std::optional<maint::AnalysisView> Analysis;

  json::Ordered ToJson() const;
};

}  // namespace tarnel::agent
