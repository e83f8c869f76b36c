#include "tests/support/tarnel/tarnel.hpp"

#include "internal/base/clock.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::stub {

// Fields that are absent or of the wrong type keep the Seed's defaults. A "codes" array wins over
// "code" and replaces the default codes even when it is empty; entries that are not strings are
// dropped.
Seed Seed::FromJson(const nlohmann::json& j) {
  Seed s;
  if (!j.is_object()) return s;
  if (auto it = j.find("codes"); it != j.end() && it->is_array()) {
    s.Codes.clear();
    for (const auto& c : *it) {
      if (c.is_string()) s.Codes.push_back(c.get<std::string>());
    }
  } else if (auto it2 = j.find("code"); it2 != j.end() && it2->is_string()) {
    s.Codes = {it2->get<std::string>()};
  }
  if (auto it = j.find("token"); it != j.end() && it->is_string()) s.Token = it->get<std::string>();
  if (auto it = j.find("tenant"); it != j.end() && it->is_object()) s.Tenant = *it;
  if (auto it = j.find("user"); it != j.end() && it->is_object()) s.User = *it;
  if (auto it = j.find("device"); it != j.end() && it->is_object()) s.Device = *it;
  if (auto it = j.find("config"); it != j.end() && it->is_object()) s.Config = *it;
  if (auto it = j.find("chunk_bytes"); it != j.end() && it->is_number_integer())
    s.ChunkBytes = it->get<int64_t>();
  return s;
}

Tarnel::Tarnel(Seed seed, Server::Options options) : server_(std::move(options)) {
  state_.seed = std::move(seed);
  state_.published = state_.seed.Config.is_object() ? state_.seed.Config : nlohmann::json::object();
  // A seeded "41" sets the counter to 41, and the key is then removed because configLocked writes
  // it from the counter. A number, or text that std::stoll rejects, leaves the default version.
  if (auto it = state_.published.find("config_version"); it != state_.published.end()) {
    if (it->is_string()) {
      try {
        state_.version = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
    state_.published.erase("config_version");
  }
  AddPairingRoutes(*this);
  AddConfigRoutes(*this);
  AddFolderRoutes(*this);
  AddIntakeRoutes(*this);
  AddPrintRoutes(*this);
  AddOpsRoutes(*this);
  AddDataRoutes(*this);
  AddEditingRoutes(*this);
  AddBroadcastRoutes(*this);
  AddControlRoutes(*this);
  AddScriptRoutes(*this);
}

Tarnel::~Tarnel() {
  // Joins the connection threads while state_ is still there, since handlers may be using it.
  server_.Stop();
}

std::string Tarnel::Token() const {
  std::lock_guard lock(state_.mu);
  return state_.seed.Token;
}

std::string Tarnel::TenantUUID() const {
  std::lock_guard lock(state_.mu);
  return state_.seed.Tenant.value("uuid", "");
}

// The caller must hold state_.mu. The seed's device, tenant and user are written last, so they
// replace keys of the same name in the published configuration.
nlohmann::json Tarnel::configLocked() const {
  nlohmann::json c = state_.published;
  c["device"] = state_.seed.Device;
  c["tenant"] = state_.seed.Tenant;
  c["user"] = state_.seed.User;
  c["config_version"] = std::to_string(state_.version);
  return c;
}

// The quotes are part of the value, as HTTP requires of an entity tag: version 7 gives "cfg-7" in
// quotes. The caller must hold state_.mu.
std::string Tarnel::etagLocked() const {
  return "\"cfg-" + std::to_string(state_.version) + "\"";
}

nlohmann::json Tarnel::Config() const {
  std::lock_guard lock(state_.mu);
  return configLocked();
}

std::string Tarnel::ConfigVersion() const {
  std::lock_guard lock(state_.mu);
  return std::to_string(state_.version);
}

std::string Tarnel::ETag() const {
  std::lock_guard lock(state_.mu);
  return etagLocked();
}

// Replaces the whole configuration, with an empty object if the value is not one. The version goes
// up even when the content is unchanged.
void Tarnel::Publish(nlohmann::json config) {
  std::lock_guard lock(state_.mu);
  if (!config.is_object()) config = nlohmann::json::object();
  config.erase("config_version");
  state_.published = std::move(config);
  ++state_.version;
}

// Setting device, tenant, user or config_version here raises the version but does not show in
// Config, as configLocked overwrites those keys.
void Tarnel::SetConfigKey(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(state_.mu);
  state_.published[key] = std::move(value);
  ++state_.version;
}

// Only a flag changes; the token itself stays in the seed, so RestoreToken makes the same one
// valid again.
void Tarnel::RevokeToken() {
  std::lock_guard lock(state_.mu);
  state_.revoked = true;
}

void Tarnel::RestoreToken() {
  std::lock_guard lock(state_.mu);
  state_.revoked = false;
}

std::vector<nlohmann::json> Tarnel::Heartbeats() const {
  std::lock_guard lock(state_.mu);
  return state_.heartbeats;
}

std::vector<nlohmann::json> Tarnel::Jobs() const {
  std::lock_guard lock(state_.mu);
  return state_.jobs;
}

std::optional<nlohmann::json> Tarnel::Job(const std::string& uuid) const {
  std::lock_guard lock(state_.mu);
  for (const auto& j : state_.jobs) {
    if (j.value("uuid", "") == uuid) return j;
  }
  return std::nullopt;
}

bool Tarnel::SetJobStatus(const std::string& uuid, const std::string& status) {
  std::lock_guard lock(state_.mu);
  for (auto& j : state_.jobs) {
    if (j.value("uuid", "") != uuid) continue;
    j["status"] = status;
    // Only these three statuses count as final and stamp finished_at; updated_at changes every
    // time.
    if (status == "done" || status == "rejected" || status == "error") j["finished_at"] = now();
    j["updated_at"] = now();
    return true;
  }
  return false;
}

bool Tarnel::authorized(const Request& r) const {
  std::lock_guard lock(state_.mu);
  if (state_.revoked) return false;
  return r.Header("Authorization") == "Bearer " + state_.seed.Token &&
         r.Header("X-Tenant") == state_.seed.Tenant.value("uuid", "");
}

Response Tarnel::unauthorized() {
  return Response::Json(401, {{"message", "Unauthenticated."}});
}

std::string Tarnel::newUUID() {
  auto id = crypto::NewUUID();
  return id ? *id : std::string("00000000-0000-4000-8000-000000000000");
}

std::string Tarnel::now() {
  return timeutil::FormatRFC3339(Now());
}

}  // namespace tarnel::stub
