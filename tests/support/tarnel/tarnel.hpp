// The stand-in Tarnel: a Server with the Tarnel's state behind its routes
// (pairing codes, the account's token, the published configuration with its
// version and ETag, heartbeats, watched folders, intake jobs and chunked
// uploads). Tests script or override any route on Http(); each family of
// endpoints lives in a routes_*.cpp file of its own, installed by the
// constructor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/tarnel/server.hpp"

namespace tarnel::stub {

struct Features;

// What the stand-in starts with; the tarnel-stub program reads it from a JSON
// file with the same keys ("codes" or "code", "token", "tenant", "user",
// "device", "config", "chunk_bytes").
struct Seed {
  std::vector<std::string> Codes{"ABCD-1234"};
  std::string Token = "stub-token";
  nlohmann::json Tenant = {{"uuid", "7f1c0d2e-0000-4000-8000-00000000a001"}, {"name", "Oficina Central"}};
  nlohmann::json User = {{"id", 1}, {"name", "Ana Pérez"}, {"email", "ana@example.test"}};
  nlohmann::json Device = {
      {"uuid", "7f1c0d2e-0000-4000-8000-00000000d001"}, {"name", "PC-RECEPCION"}, {"mode", "session"}};
  // The published configuration's own keys (channels, watched_folders,
  // limits, ...). "device", "tenant" and "user" are added from the fields
  // above; "config_version" is kept by the stand-in.
  nlohmann::json Config = nlohmann::json::object();
  int64_t ChunkBytes = 8 << 20;  // piece size of chunked uploads

  static Seed FromJson(const nlohmann::json& j);
};

// The state behind the routes; every member is read and changed under mu.
struct State {
  mutable std::mutex mu;
  Seed seed;
  bool revoked = false;
  bool paired = false;
  int64_t version = 1;
  nlohmann::json published = nlohmann::json::object();  // seed.Config as changed since
  std::vector<nlohmann::json> heartbeats;
  std::vector<nlohmann::json> jobs;  // in arrival order
  struct Upload {
    nlohmann::json meta;
    int64_t chunk_bytes = 0;
    int64_t chunks_total = 0;
    std::map<int64_t, std::string> pieces;
  };
  std::map<std::string, Upload> uploads;
  uint64_t next_id = 1;
  std::shared_ptr<Features> features;  // the feature endpoints' state (features.hpp)
  std::string broadcast_key, broadcast_secret;  // the push service's app (routes_broadcast.cpp)
};

class Tarnel {
 public:
  explicit Tarnel(Seed seed = {}, Server::Options options = {});
  ~Tarnel();
  Tarnel(const Tarnel&) = delete;
  Tarnel& operator=(const Tarnel&) = delete;

  Server& Http() { return server_; }
  std::string URL() const { return server_.URL(); }
  void Stop() { server_.Stop(); }

  // The credentials a pairing hands out.
  std::string Token() const;
  std::string TenantUUID() const;

  // The configuration as GET config serves it, with its version and ETag.
  nlohmann::json Config() const;
  std::string ConfigVersion() const;
  std::string ETag() const;
  // Replaces the published keys (as Seed::Config) and bumps the version.
  void Publish(nlohmann::json config);
  // Sets one published key and bumps the version.
  void SetConfigKey(const std::string& key, nlohmann::json value);

  // From now on every authorised request is answered 401.
  void RevokeToken();
  void RestoreToken();

  std::vector<nlohmann::json> Heartbeats() const;
  std::vector<nlohmann::json> Jobs() const;
  std::optional<nlohmann::json> Job(const std::string& uuid) const;
  // Changes a job's status (and its finished time for final ones).
  bool SetJobStatus(const std::string& uuid, const std::string& status);

  // For the route files.
  State& state() { return state_; }
  // True when the request carries this account's token and tenant.
  bool authorized(const Request& r) const;
  static Response unauthorized();
  // A fresh id: a random UUID text.
  static std::string newUUID();
  // RFC 3339 of now, whole seconds, UTC.
  static std::string now();
  // Config() without taking the lock (the caller holds state().mu).
  nlohmann::json configLocked() const;
  std::string etagLocked() const;

 private:
  Server server_;
  State state_;
};

// The route families (one file each).
void AddPairingRoutes(Tarnel& t);
void AddConfigRoutes(Tarnel& t);
void AddFolderRoutes(Tarnel& t);
void AddIntakeRoutes(Tarnel& t);
// Print jobs and output files; installs to panel; data connections to writes.
void AddPrintRoutes(Tarnel& t);
void AddOpsRoutes(Tarnel& t);
void AddDataRoutes(Tarnel& t);
// edit/...: documents to edit and the versions sent back.
void AddEditingRoutes(Tarnel& t);
// Adds a document to edit (missing keys of the EditableFile filled in) and
// returns its reference; the content of each version received, in order.
std::string AddEditable(Tarnel& t, nlohmann::json file, std::string content);
std::vector<std::string> EditVersions(Tarnel& t, const std::string& ref);
// /broadcasting/auth: push-channel subscriptions signed with the push app's
// secret, which SetBroadcastApp (or POST /_stub/broadcast) sets.
void AddBroadcastRoutes(Tarnel& t);
void SetBroadcastApp(Tarnel& t, std::string key, std::string secret);
// "key:<hex HMAC-SHA256(secret, socket_id:channel)>".
std::string SignChannel(const std::string& key, const std::string& secret, const std::string& socket_id,
                        const std::string& channel);
// /_stub/script: a route's replies scripted by the program's users.
void AddScriptRoutes(Tarnel& t);
// /_stub/...: what arrived and a way to change the state, for the program's
// users (end-to-end tests, the demo).
void AddControlRoutes(Tarnel& t);

}  // namespace tarnel::stub
