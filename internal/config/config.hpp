// config.json: what this computer decides for itself (accounts, device uuid,
// language, proxy, the virtual printer's and printing settings, the shared
// printer set, data connections, the folder registry, the single-instance
// key), held in memory as one File per process behind one lock. Reads hand out
// copies; changes stay in memory until Save writes the whole file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/config/data_connection.hpp"
#include "internal/config/registry.hpp"

namespace tarnel::config {

// One pairing of this computer with a tenant of a Tarnel.
struct Account {
  std::string ID{};      // AccountID of Tarnel and Tenant; also the token's key in the secret store
  std::string Tarnel{};  // the address paired with, without surrounding blanks and trailing slashes
  std::string Tenant{};  // the tenant's uuid
  std::string TenantName{};
  int64_t UserID = 0;
  std::string UserName{};
  std::string UserEmail{};
  std::string DeviceName{};
  bool Active = false;
  SysTime ConnectedAt{};  // when last paired; unset until Upsert
  std::string ConfigETag{};
  bool FoldersAdopted = false;

  bool operator==(const Account&) const = default;
};

// The virtual printer.
struct PrinterSettings {
  bool Enabled = false;
  int64_t Port = 0;  // first local port tried; 0 means 63100
  std::string DefaultChannel{};
  bool AlwaysAsk = false;
  std::string Forward{};  // kept and shown only: documents are not forwarded on this platform
  std::string Token{};    // required of local IPP clients; made by File::PrinterToken

  bool operator==(const PrinterSettings&) const = default;
};

// How printers are read over SNMP; an absent or non-positive value takes its default.
struct SNMPSettings {
  std::optional<bool> Enabled{};  // default on
  std::string Community{};        // default the standard read community
  int64_t Port = 0;               // default 161
  int64_t TimeoutSeconds = 0;     // default 2
  int64_t Retries = 0;            // default 1

  bool operator==(const SNMPSettings&) const = default;
};

struct PrintingSettings {
  std::string SumatraPath{};  // empty: looked for in its usual places
  std::optional<SNMPSettings> SNMP{};

  bool operator==(const PrintingSettings&) const = default;
};

// One entry of this computer's folder registry.
struct LocalFolder {
  std::string Kind{};  // "watch" or "output"
  std::string UUID{};  // the Tarnel's uuid; empty until the Tarnel assigns one
  std::string Path{};  // canonical path
  bool AllowDelete = false;
  std::optional<int64_t> KeepDays{};  // absent means 30
  // Which directory was registered (watch::FolderIdentity): a folder put in
  // its place later, or a link, is not the registered one. Empty until known;
  // a registration that brings none keeps the one recorded.
  std::string Identity{};

  int64_t Keep() const { return KeepDays.value_or(30); }

  bool operator==(const LocalFolder&) const = default;
};

// The whole of config.json.
struct FileData {
  int64_t Version = 0;
  std::string DeviceUUID{};
  std::optional<std::vector<Account>> Accounts{};  // unset (null) while there has never been an account
  std::string Language{};
  PrinterSettings Printer{};
  bool AutostartDecided = false;
  bool SendToInstalled = false;
  std::map<std::string, bool> SharedPrinters{};
  bool SharedPrintersSet = false;
  std::vector<config::DataConnection> DataConnections{};
  PrintingSettings Printing{};
  std::vector<LocalFolder> Folders{};
  bool FoldersAdopted = false;
  std::string InstanceKey{};
  std::string Proxy{};

  bool operator==(const FileData&) const = default;
};

// JSON forms in config.json's key order and omission rules.
json::Ordered ToJson(const Account& a);
json::Ordered ToJson(const PrinterSettings& p);
json::Ordered ToJson(const SNMPSettings& s);
json::Ordered ToJson(const PrintingSettings& p);
json::Ordered ToJson(const LocalFolder& f);
json::Ordered ToJson(const FileData& d);
Error FromJson(const json::Value& v, Account& out);
Error FromJson(const json::Value& v, PrinterSettings& out);
Error FromJson(const json::Value& v, SNMPSettings& out);
Error FromJson(const json::Value& v, PrintingSettings& out);
Error FromJson(const json::Value& v, LocalFolder& out);
Error FromJson(const json::Value& v, FileData& out);

// config.json's bytes for d: two blanks per level and a final line end.
std::string EncodeFile(const FileData& d);

// A value made on first need, with the error of saving it: the value serves
// even when the save failed. A failure of the random source gives no value.
template <typename T>
struct Made {
  T Value;
  Error Err;
};

class File {
 public:
  // A File that Load did not make: it has no path and cannot be saved.
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Accounts.
  std::vector<Account> Accounts() const;
  std::optional<Account> Active() const;
  std::optional<Account> Find(std::string_view tarnel, std::string_view tenant) const;
  Account Upsert(Account a);
  void Remove(std::string_view id);
  bool SetActive(std::string_view id);
  void SetConfigETag(std::string_view tarnel, std::string_view tenant, std::string_view etag);

  std::string DeviceUUID() const;
  std::string Language() const;
  void SetLanguage(std::string_view language);
  std::string Proxy() const;

  // The virtual printer.
  PrinterSettings Printer() const;
  // Runs fn on the stored settings with the lock held; fn must not call back
  // into this File.
  void UpdatePrinter(const std::function<void(PrinterSettings&)>& fn);
  Made<std::string> PrinterToken();

  PrintingSettings Printing() const;
  void SetPrinting(PrintingSettings p);

  bool AutostartDecided() const;
  void SetAutostartDecided(bool v);
  bool SendToInstalled() const;
  void SetSendToInstalled(bool v);

  // The shared printer set: nullopt while it has never been decided.
  std::optional<std::map<std::string, bool>> SharedPrinters() const;
  bool SeedSharedPrinters(const std::map<std::string, bool>& printers);
  void SetPrinterShared(std::string_view queue, bool shared);

  // The single-instance key: 32 bytes.
  Made<std::string> IPCKey();

  // Data connections.
  std::vector<config::DataConnection> DataConnectionList() const;
  std::optional<config::DataConnection> DataConnection(std::string_view id) const;
  void UpsertDataConnection(config::DataConnection c);
  void RemoveDataConnection(std::string_view id);

  // The folder registry, in order.
  std::vector<LocalFolder> FolderList() const;
  // The registry's other operations (registry.cpp). An entry is found by kind
  // and SamePath, or by kind and exact uuid; a blank path or an empty uuid
  // finds, adds and removes nothing. None of them saves.
  void AllowFolder(LocalFolder f);
  void ForgetFolder(std::string_view kind, std::string_view uuid);
  void ForgetFolderPath(std::string_view kind, std::string_view path);
  std::optional<LocalFolder> AllowedFolder(std::string_view kind, std::string_view path) const;
  std::optional<LocalFolder> FolderByUUID(std::string_view kind, std::string_view uuid) const;
  // Takes the registry entries that config.json on disk holds and memory does
  // not; false when none, or when the file cannot be read or decoded.
  bool TakeFoldersFromDisk();
  // The one-time adoption of an account's published folders: existing
  // folders not yet registered, never allowed to delete. Marks the account.
  std::vector<LocalFolder> AdoptFolders(std::string_view account_id, const std::vector<LocalFolder>& folders);
  bool AdoptsFolders(std::string_view account_id) const;
  bool AnyAdoptsFolders() const;

  // A copy of the whole contents.
  FileData Data() const;

  // Writes the file. Another process may have saved the same folder since
  // this one loaded it: accounts and registry entries it added are taken in
  // first, so that neither save loses the other's pairing or folder.
  Error Save();

  friend Result<std::shared_ptr<File>> Load(const std::filesystem::path& folder);

 private:
  Error saveLocked();
  const Account* findLocked(std::string_view tarnel, std::string_view tenant) const;
  Account* findLocked(std::string_view tarnel, std::string_view tenant) {
    return const_cast<Account*>(std::as_const(*this).findLocked(tarnel, tenant));
  }
  void mergeFromDisk(const FileData& disk);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  FileData d_;
  // What the file held when this process last read or wrote it (nullopt: no
  // file then), so that a save can tell what another process added since.
  std::optional<FileData> disk_;
  // The device uuid was drawn here and never saved: a uuid another process
  // saved meanwhile takes its place, since that one may already be paired.
  bool uuid_drawn_ = false;
};

// The per-user configuration folder: TARNEL_LOCAL_CONFIG_DIR when set, else
// "MORVIK Tarnel Local" under LOCALAPPDATA. Creates nothing.
Result<std::filesystem::path> Dir();

// Reads config.json of folder. A missing file gives version 2 and a new device
// uuid, and writes nothing.
Result<std::shared_ptr<File>> Load(const std::filesystem::path& folder);
// Load for the agent's own start: a config.json that is not JSON at all (a
// write cut short, random bytes) is moved aside as damaged, with an ERROR
// line, and a fresh one made, so that the agent runs and can be paired again
// rather than failing at every start. Every other failure is Load's.
Result<std::shared_ptr<File>> LoadReplacingDamaged(const std::filesystem::path& folder, const Logger& log);

// The Tarnel address built into this program.
std::string_view BuiltInTarnel();

// TARNEL_LOCAL_TARNEL, trimmed, when that leaves text; else def without trailing slashes.
std::string TarnelURL(std::string_view def);

struct Pinned {
  std::string Address{};
  bool Ignored = false;  // a given address was set aside for the built-in one
};
// The address to pair with, given the address asked for and the build's default.
Pinned PinnedTarnel(std::string_view given, std::string_view def);

// "host[:port][/path]|tenant": the address without blanks, trailing slashes and
// a lower-case "https://" or "http://" prefix, then "|" and the tenant uuid.
std::string AccountID(std::string_view tarnel, std::string_view tenant);

// Removes surrounding white space, then every trailing "/".
std::string NormaliseTarnel(std::string_view address);

}  // namespace tarnel::config
