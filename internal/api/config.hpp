// The configuration the Tarnel publishes for this computer (GET config), with
// every sub-record. Decoding: a missing key or null leaves a field empty,
// nullable fields (std::optional) keep "absent" apart from empty, unknown keys
// are ignored, a value of the wrong type fails. Encoding writes the keys in
// the order below, leaving out only the keys marked "omitted when empty".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::api {

struct Device {
  std::string UUID;
  std::string Name;
  std::string Mode;
  bool Paused = false;  // the Tarnel has paused this computer's uploads
};

struct Tenant {
  std::string UUID;
  std::string Name;
};

struct User {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
};

struct Accepts {
  std::vector<std::string> Ext;
  std::vector<std::string> Mime;
  std::optional<int64_t> MaxBytes;  // absent: none stated
};

struct AskOption {
  std::string Value;
  std::string Label;
};

struct AskField {
  std::string Key;
  std::string Label;
  std::string Type;  // "select", "number", "date", anything else: text
  bool Required = false;
  json::Value Default;  // any JSON value; null: none
  std::vector<AskOption> Options;
};

struct Channel {
  std::string UUID;
  std::string Name;
  std::string Slug;
  std::string Description;
  api::Accepts Accepts;
  std::vector<AskField> Ask;
  bool DedicatedPrinter = false;
};

struct Folder {
  std::string UUID;
  std::string Name;
  std::string Path;
  std::string Channel;  // the channel's uuid
  bool Recursive = false;
  std::string AfterSend;  // "move" or "delete"
  int64_t KeepDays = 0;
  int64_t SettleSeconds = 0;
  bool IsActive = false;
  std::optional<std::string> BlockedReason;  // omitted when empty
};

struct PublishedPrinter {
  std::string Name;
  std::string Alias;
  bool Default = false;
};

struct OutputFolder {
  std::string UUID;
  std::string Name;
  std::string Path;
  std::string Pattern;
  std::string OnExists;  // "rename", "overwrite" or "skip"
  bool IsActive = false;
};

struct DataConnectionInfo {
  std::string UUID;
  std::string Name;
  std::string Kind;
  std::optional<std::string> Summary;
  std::vector<std::string> Tables;
  std::optional<std::string> State;
  std::optional<std::string> Error;
};

struct DataQueryInfo {
  std::string UUID;
  std::string Name;
  std::string Connection;
  std::optional<std::string> Schedule;
  std::optional<std::string> LastRunAt;
  std::optional<std::string> LastStatus;
  std::optional<int64_t> LastRows;
};

struct Limits {
  int64_t MaxUploadBytes = 0;
  int64_t ChunkBytes = 0;
  int64_t HeartbeatSeconds = 0;  // 0 or less: 60 s
};

struct Realtime {
  std::string Channel;
  std::string AuthURL;
  std::string Key;  // empty: no push channel
  std::string Host;
  int64_t Port = 0;
  std::string Scheme;
  std::string Path;
};

struct FleetTarget {
  std::string Serial;
  std::string Host;
  std::map<std::string, std::string> Extra;  // name -> OID
  std::string Mac;                           // omitted when empty
};

struct FleetConfig {
  bool Active = false;
  std::vector<std::string> Ranges;
  int64_t SweepMinutes = 0;
  int64_t ReadMinutes = 0;
  std::vector<FleetTarget> Printers;
  std::string ReadNow;  // RFC 3339 text; omitted when empty
};

struct Repoint {
  std::string Queue;
  std::string From;
  std::string To;
  std::string Serial;
};

struct InstallDriver {
  int64_t ID = 0;
  std::string Name;
  std::string Inf;
  std::string File;
  int64_t Size = 0;
  std::string SHA256;
};

struct Install {
  std::string UUID;
  std::string Queue;
  std::string Host;
  std::string Serial;
  std::string Location;
  std::string FallbackHost;
  std::optional<InstallDriver> Driver;
  std::map<std::string, json::Value> Options;
};

struct PanelSession {
  std::string Session;
  std::string Host;
  std::string Scheme;
  int64_t Port = 0;
};

struct MaintenanceConfig {
  std::map<std::string, std::string> Rules;  // finding type -> mode
  std::string InstallBy;
  // The automation mode for a finding type: "auto", "ask", "notify" or "incident".
  std::string Rule(std::string_view finding_type) const;
};
// Rule of a configuration that may have no maintenance record.
std::string Rule(const std::optional<MaintenanceConfig>& m, std::string_view finding_type);
// The mode of a finding type when none is configured ("notify" for types without one).
std::string_view defaultMode(std::string_view finding_type);
// The modes the Tarnel may set for a finding type.
const std::vector<std::string>& allowedModes(std::string_view finding_type);

struct FixOrder {
  std::string UUID;
  std::string Key;
  std::string Type;
  std::string Queue;
};

struct QueueTarget {
  std::string Serial;
  std::string IP;
  std::string PreviousIP;
  std::string Name;
};

struct Operation {
  std::string UUID;
  std::string Kind;  // "repoint", "use_name", "remove_duplicates"
  std::string Queue;
  std::string Serial;
  std::string From;
  std::string To;
  std::string Keep;
  std::string Fallback;
};

struct Config {
  api::Device Device;
  api::Tenant Tenant;
  api::User User;
  std::vector<api::Channel> Channels;
  std::vector<api::Folder> WatchedFolders;
  std::vector<PublishedPrinter> Printers;
  std::vector<OutputFolder> Outputs;
  std::vector<DataConnectionInfo> Connections;
  std::vector<DataQueryInfo> Queries;
  api::Limits Limits;
  api::Realtime Realtime;
  std::optional<FleetConfig> Fleet;  // absent: no fleet work
  std::vector<Repoint> Repoints;
  std::vector<Install> Installs;
  std::vector<PanelSession> Panels;
  bool PrintLog = false;
  std::optional<MaintenanceConfig> Maintenance;  // omitted when empty
  std::vector<FixOrder> Fixes;
  std::vector<QueueTarget> QueueTargets;
  std::vector<Operation> Operations;
  std::string ConfigVersion;
};

// The ETag of a configuration reply: its ETag header, or, when that is missing
// or empty, the config_version between double quotes.
std::string ConfigETag(std::string_view etag_header, const Config& c);

// JSON forms (found by the json helpers through argument-dependent lookup).
::tarnel::Error FromJson(const json::Value& v, Device& out);
::tarnel::Error FromJson(const json::Value& v, Tenant& out);
::tarnel::Error FromJson(const json::Value& v, User& out);
::tarnel::Error FromJson(const json::Value& v, Accepts& out);
::tarnel::Error FromJson(const json::Value& v, AskOption& out);
::tarnel::Error FromJson(const json::Value& v, AskField& out);
::tarnel::Error FromJson(const json::Value& v, Channel& out);
::tarnel::Error FromJson(const json::Value& v, Folder& out);
::tarnel::Error FromJson(const json::Value& v, PublishedPrinter& out);
::tarnel::Error FromJson(const json::Value& v, OutputFolder& out);
::tarnel::Error FromJson(const json::Value& v, DataConnectionInfo& out);
::tarnel::Error FromJson(const json::Value& v, DataQueryInfo& out);
::tarnel::Error FromJson(const json::Value& v, Limits& out);
::tarnel::Error FromJson(const json::Value& v, Realtime& out);
::tarnel::Error FromJson(const json::Value& v, FleetTarget& out);
::tarnel::Error FromJson(const json::Value& v, FleetConfig& out);
::tarnel::Error FromJson(const json::Value& v, Repoint& out);
::tarnel::Error FromJson(const json::Value& v, InstallDriver& out);
::tarnel::Error FromJson(const json::Value& v, Install& out);
::tarnel::Error FromJson(const json::Value& v, PanelSession& out);
::tarnel::Error FromJson(const json::Value& v, MaintenanceConfig& out);
::tarnel::Error FromJson(const json::Value& v, FixOrder& out);
::tarnel::Error FromJson(const json::Value& v, QueueTarget& out);
::tarnel::Error FromJson(const json::Value& v, Operation& out);
::tarnel::Error FromJson(const json::Value& v, Config& out);

json::Ordered ToJson(const Device& r);
json::Ordered ToJson(const Tenant& r);
json::Ordered ToJson(const User& r);
json::Ordered ToJson(const Accepts& r);
json::Ordered ToJson(const AskOption& r);
json::Ordered ToJson(const AskField& r);
json::Ordered ToJson(const Channel& r);
json::Ordered ToJson(const Folder& r);
json::Ordered ToJson(const PublishedPrinter& r);
json::Ordered ToJson(const OutputFolder& r);
json::Ordered ToJson(const DataConnectionInfo& r);
json::Ordered ToJson(const DataQueryInfo& r);
json::Ordered ToJson(const Limits& r);
json::Ordered ToJson(const Realtime& r);
json::Ordered ToJson(const FleetTarget& r);
json::Ordered ToJson(const FleetConfig& r);
json::Ordered ToJson(const Repoint& r);
json::Ordered ToJson(const InstallDriver& r);
json::Ordered ToJson(const Install& r);
json::Ordered ToJson(const PanelSession& r);
json::Ordered ToJson(const MaintenanceConfig& r);
json::Ordered ToJson(const FixOrder& r);
json::Ordered ToJson(const QueueTarget& r);
json::Ordered ToJson(const Operation& r);
json::Ordered ToJson(const Config& r);

}  // namespace tarnel::api
