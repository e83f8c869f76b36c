// Endpoints of a paired computer's life: pairing with a code and unpairing,
// a pairing code for a service installation, the published configuration
// (pulled with an ETag), the heartbeat, watched folders, and the latest
// release. Each is a function of a Client, over its request loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/base/clock.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace tarnel::api {

// The reply to a successful pairing.
struct Pairing {
  std::string Token{};
  api::Tenant Tenant{};
  api::User User{};
  api::Device Device{};  // the Tarnel's record of this computer (uuid, name)
};

struct FolderState {
  std::string UUID{};
  std::string State{};  // the watcher's state: "active", "paused", "error"
  std::string Error{};  // omitted when empty
};

struct PrinterInfo {
  std::string Name{};
  std::string Kind{};  // omitted when empty
  bool Default = false;
  std::map<std::string, json::Value> Capabilities{};  // omitted when empty
};

// The periodic report, keys in this order.
struct Heartbeat {
  std::string AgentVersion{};  // omitted when empty
  std::string OSVersion{};     // omitted when empty
  std::string MachineID{};     // omitted when empty
  bool Paused = false;
  int64_t Queue = 0;
  int64_t SentToday = 0;
  int64_t Errors = 0;
  std::vector<FolderState> Folders{};                  // omitted when empty
  std::optional<std::vector<PrinterInfo>> Printers{};  // always sent: null when there is no list
  std::vector<std::string> Notices{};                  // omitted when empty
};

struct HeartbeatReply {
  std::string ConfigVersion{};
  SysTime ServerTime{};
};

// A new watched folder. A given optional is sent even when false or 0.
struct FolderInput {
  std::string Name{};
  std::string Path{};
  std::string Channel{};  // the channel's uuid
  std::optional<bool> Recursive{};
  std::string AfterSend{};  // omitted when empty
  std::optional<int64_t> KeepDays{};
  std::optional<int64_t> SettleSeconds{};
};

// A change to a watched folder: only the given keys are sent, then even when
// false, 0 or empty.
struct FolderPatch {
  std::optional<std::string> Name{};
  std::optional<std::string> Channel{};
  std::optional<bool> Recursive{};
  std::optional<std::string> AfterSend{};
  std::optional<int64_t> KeepDays{};
  std::optional<int64_t> SettleSeconds{};
  std::optional<bool> IsActive{};
};

struct Release {
  std::string Version{};
  std::optional<std::string> Notes{};
  std::string File{};  // the installer's file name
  std::string URL{};
  std::string SHA256{};
  std::string ManifestURL{};
  std::string ManifestSignatureURL{};
};

struct ServiceCode {
  std::string Code{};
  SysTime ExpiresAt{};
};

// What a configuration pull gives. On a 304, no configuration, the ETag that
// was sent and Changed false. (On a failure the caller's ETag stands.)
struct ConfigPull {
  std::optional<api::Config> Config{};
  std::string ETag{};
  bool Changed = false;
};

json::Ordered ToJson(const FolderState& r);
json::Ordered ToJson(const PrinterInfo& r);
json::Ordered ToJson(const Heartbeat& r);
json::Ordered ToJson(const FolderInput& r);
json::Ordered ToJson(const FolderPatch& r);
json::Ordered ToJson(const Release& r);
::tarnel::Error FromJson(const json::Value& v, Pairing& out);
::tarnel::Error FromJson(const json::Value& v, HeartbeatReply& out);
::tarnel::Error FromJson(const json::Value& v, Release& out);

// POST auth/connect with the code (trimmed) and the device record; unauthorised,
// retried on transport errors only, so that a code is never sent twice once
// the Tarnel has answered. A 409 marked "service_code" becomes a
// ServiceCodeError.
Result<Pairing> Connect(const Context& ctx, const Client& c, std::string_view code,
                        const sysinfo::DeviceInfo& device);
// POST auth/connect-code: a pairing code that installs the agent as a service.
Result<ServiceCode> ServiceConnectCode(const Context& ctx, const Client& c);
// DELETE auth/device: this computer leaves the workspace.
::tarnel::Error Disconnect(const Context& ctx, const Client& c);
// GET config, with If-None-Match when etag is not empty.
Result<ConfigPull> FetchConfig(const Context& ctx, const Client& c, std::string_view etag);
Result<HeartbeatReply> SendHeartbeat(const Context& ctx, const Client& c, const Heartbeat& hb);
Result<Folder> CreateFolder(const Context& ctx, const Client& c, const FolderInput& in);
Result<Folder> UpdateFolder(const Context& ctx, const Client& c, std::string_view uuid,
                            const FolderPatch& patch);
// A folder the Tarnel no longer has (404) counts as deleted.
::tarnel::Error DeleteFolder(const Context& ctx, const Client& c, std::string_view uuid);
// As DeleteFolder, for an id a person gave: one the Tarnel does not know is
// its error (404), and the request is repeated only when it never got there.
::tarnel::Error DeleteKnownFolder(const Context& ctx, const Client& c, std::string_view uuid);
// GET releases/latest, unauthorised; none (and no error) on 404.
Result<std::optional<Release>> LatestRelease(const Context& ctx, const Client& c, std::string_view platform,
                                             std::string_view arch);

}  // namespace tarnel::api
