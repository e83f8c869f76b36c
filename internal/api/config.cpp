/*
 * Translates the published configuration between JSON and its record types, and works out the
 * maintenance mode of a finding type. A jsonFields template names the keys of a record once;
 * FromJson and ToJson pass the record to json::ReadFields and json::WriteFields, which work from
 * that list. Config is the root: its lists and sub-records are handled by the overloads for their
 * own types, so an error deep inside comes back through the Config call. The mode functions rest
 * on constant tables and on the rules decoded into MaintenanceConfig, which are checked when a
 * mode is asked for, not while decoding.
 */
#include "internal/api/config.hpp"

namespace tarnel::api {

// One list of keys per record, shared by reading and writing.
template <typename F, json::FieldsOf<Device> R>
void jsonFields(F& f, R& r) {
  // The order of these calls is the order of the written keys, so moving a line changes the
  // encoded text, which the golden-file test compares byte for byte. R is deduced, so one body can
  // take a mutable record when reading and a const one when writing.
  f("uuid", r.UUID);
  f("name", r.Name);
  f("mode", r.Mode);
  f("paused", r.Paused);
}
template <typename F, json::FieldsOf<Tenant> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("name", r.Name);
}
template <typename F, json::FieldsOf<User> R>
void jsonFields(F& f, R& r) {
  f("id", r.ID);
  f("name", r.Name);
  f("email", r.Email);
}
template <typename F, json::FieldsOf<Accepts> R>
void jsonFields(F& f, R& r) {
  f("ext", r.Ext);
  f("mime", r.Mime);
  // An unset limit is written as null because no Omit option is given. A number with a real
  // fraction, such as 1.5, fails the decode.
  f("max_bytes", r.MaxBytes);
}
template <typename F, json::FieldsOf<AskOption> R>
void jsonFields(F& f, R& r) {
  f("value", r.Value);
  f("label", r.Label);
}
template <typename F, json::FieldsOf<AskField> R>
void jsonFields(F& f, R& r) {
  f("key", r.Key);
  f("label", r.Label);
  f("type", r.Type);
  f("required", r.Required);
  // Kept as a plain JSON value and not checked against the type key, so a number, an object or
  // null comes through as it was sent.
  f("default", r.Default);
  f("options", r.Options);
}
template <typename F, json::FieldsOf<Channel> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("name", r.Name);
  f("slug", r.Slug);
  f("description", r.Description);
  // A nested record: a wrong type inside it is reported with the full path from the root, for
  // example channels[1].accepts.max_bytes.
  f("accepts", r.Accepts);
  f("ask", r.Ask);
  f("dedicated_printer", r.DedicatedPrinter);
}
template <typename F, json::FieldsOf<Folder> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("name", r.Name);
  f("path", r.Path);
  f("channel", r.Channel);
  f("recursive", r.Recursive);
  f("after_send", r.AfterSend);
  f("keep_days", r.KeepDays);
  f("settle_seconds", r.SettleSeconds);
  f("is_active", r.IsActive);
  // Omit::WhenEmpty drops the key when no reason is set. Nullable fields without that option, such
  // as max_bytes, are written as null instead.
  f("blocked_reason", r.BlockedReason, json::Omit::WhenEmpty);
}
template <typename F, json::FieldsOf<PublishedPrinter> R>
void jsonFields(F& f, R& r) {
  f("name", r.Name);
  f("alias", r.Alias);
  f("default", r.Default);
}
template <typename F, json::FieldsOf<OutputFolder> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("name", r.Name);
  f("path", r.Path);
  f("pattern", r.Pattern);
  f("on_exists", r.OnExists);
  f("is_active", r.IsActive);
}
template <typename F, json::FieldsOf<DataConnectionInfo> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("name", r.Name);
  f("kind", r.Kind);
  f("summary", r.Summary);
  f("tables", r.Tables);
  f("state", r.State);
  // Nullable like summary and state: without an error the key is still written, with the value
  // null.
  f("error", r.Error);
}
template <typename F, json::FieldsOf<DataQueryInfo> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("name", r.Name);
  f("connection", r.Connection);
  f("schedule", r.Schedule);
  f("last_run_at", r.LastRunAt);
  f("last_status", r.LastStatus);
  f("last_rows", r.LastRows);
}
template <typename F, json::FieldsOf<Limits> R>
void jsonFields(F& f, R& r) {
  f("max_upload_bytes", r.MaxUploadBytes);
  f("chunk_bytes", r.ChunkBytes);
  f("heartbeat_seconds", r.HeartbeatSeconds);
}
template <typename F, json::FieldsOf<Realtime> R>
void jsonFields(F& f, R& r) {
  f("channel", r.Channel);
  f("auth_url", r.AuthURL);
  f("key", r.Key);
  f("host", r.Host);
  f("port", r.Port);
  f("scheme", r.Scheme);
  f("path", r.Path);
}
template <typename F, json::FieldsOf<FleetTarget> R>
void jsonFields(F& f, R& r) {
  f("serial", r.Serial);
  f("host", r.Host);
  // The values must be JSON strings. {"a":1} fails the whole decode with a path that ends in
  // extra.a.
  f("extra", r.Extra);
  // A plain string, so a missing key and an empty text look the same after decoding, and both are
  // left out when written.
  f("mac", r.Mac, json::Omit::WhenEmpty);
}
template <typename F, json::FieldsOf<FleetConfig> R>
void jsonFields(F& f, R& r) {
  f("active", r.Active);
  f("ranges", r.Ranges);
  f("sweep_minutes", r.SweepMinutes);
  f("read_minutes", r.ReadMinutes);
  f("printers", r.Printers);
  f("read_now", r.ReadNow, json::Omit::WhenEmpty);
}
template <typename F, json::FieldsOf<Repoint> R>
void jsonFields(F& f, R& r) {
  f("queue", r.Queue);
  f("from", r.From);
  f("to", r.To);
  f("serial", r.Serial);
}
template <typename F, json::FieldsOf<InstallDriver> R>
void jsonFields(F& f, R& r) {
  f("id", r.ID);
  f("name", r.Name);
  f("inf", r.Inf);
  f("file", r.File);
  f("size", r.Size);
  f("sha256", r.SHA256);
}
template <typename F, json::FieldsOf<Install> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("queue", r.Queue);
  f("host", r.Host);
  f("serial", r.Serial);
  f("location", r.Location);
  f("fallback_host", r.FallbackHost);
  // Nullable as a whole: an install without a driver leaves the optional unset, so test it before
  // reading any driver field.
  f("driver", r.Driver);
  // Unlike the extra map of FleetTarget, the values may be of any JSON type, for example false for
  // a colour option.
  f("options", r.Options);
}
template <typename F, json::FieldsOf<PanelSession> R>
void jsonFields(F& f, R& r) {
  f("session", r.Session);
  f("host", r.Host);
  f("scheme", r.Scheme);
  f("port", r.Port);
}
template <typename F, json::FieldsOf<MaintenanceConfig> R>
void jsonFields(F& f, R& r) {
  // Modes are stored as received, even ones that are not allowed for their finding type.
  // MaintenanceConfig::Rule filters them on lookup, so code that reads Rules directly skips that
  // check.
  f("rules", r.Rules);
  f("install_by", r.InstallBy);
}
template <typename F, json::FieldsOf<FixOrder> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("key", r.Key);
  f("type", r.Type);
  f("queue", r.Queue);
}
template <typename F, json::FieldsOf<QueueTarget> R>
void jsonFields(F& f, R& r) {
  f("serial", r.Serial);
  f("ip", r.IP);
  f("previous_ip", r.PreviousIP);
  f("name", r.Name);
}
template <typename F, json::FieldsOf<Operation> R>
void jsonFields(F& f, R& r) {
  f("uuid", r.UUID);
  f("kind", r.Kind);
  f("queue", r.Queue);
  f("serial", r.Serial);
  f("from", r.From);
  f("to", r.To);
  f("keep", r.Keep);
  f("fallback", r.Fallback);
}
template <typename F, json::FieldsOf<Config> R>
void jsonFields(F& f, R& r) {
  f("device", r.Device);
  f("tenant", r.Tenant);
  f("user", r.User);
  f("channels", r.Channels);
  f("watched_folders", r.WatchedFolders);
  f("printers", r.Printers);
  f("outputs", r.Outputs);
  f("connections", r.Connections);
  f("queries", r.Queries);
  f("limits", r.Limits);
  f("realtime", r.Realtime);
  // Written as null when unset, whereas maintenance below is left out altogether. Readers of the
  // encoded text can meet both forms of absence.
  f("fleet", r.Fleet);
  f("repoints", r.Repoints);
  f("installs", r.Installs);
  f("panels", r.Panels);
  f("print_log", r.PrintLog);
  f("maintenance", r.Maintenance, json::Omit::WhenEmpty);
  f("fixes", r.Fixes);
  f("queue_targets", r.QueueTargets);
  f("operations", r.Operations);
  // Also the source of the ETag when the reply carries no such header; see ConfigETag.
  f("config_version", r.ConfigVersion);
}

namespace {

// Built on the first call and constant afterwards, so concurrent callers can share it. std::less<>
// lets find take a string_view without making a std::string. The map lives until the program ends,
// which defaultMode needs because it returns views into it.
const std::map<std::string, std::string, std::less<>>& defaultModes() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"queue_stopped", "auto"}, {"queue_offline", "ask"},   {"job_stuck", "auto"},
      {"wsd_port", "ask"},       {"stale_queue_ip", "auto"}, {"duplicate_queue", "notify"},
      {"ip_conflict", "notify"}, {"jam", "notify"},
  };
  return m;
}

}  // namespace

// The view points at a literal or into the static table, so callers may keep it. "job_stuck" gives
// "auto"; a type that is not in the table, such as "toner_low", gives "notify".
std::string_view defaultMode(std::string_view finding_type) {
  const auto& m = defaultModes();
  auto it = m.find(finding_type);
  // Both arms are turned into string_view first. A literal and a std::string would otherwise meet
  // as a temporary std::string, and the returned view would dangle.
  return it == m.end() ? std::string_view("notify") : std::string_view(it->second);
}

// Types not in the map get the general list, which has no "incident". Rule returns a default
// without checking it here, so a mode changed in defaultModes must also be in the list of its
// type; at present each one is.
const std::vector<std::string>& allowedModes(std::string_view finding_type) {
  static const std::vector<std::string> general = {"auto", "ask", "notify"};
  static const std::map<std::string, std::vector<std::string>, std::less<>> m = {
      {"duplicate_queue", {"ask", "notify"}},
      {"ip_conflict", {"notify", "incident"}},
      {"jam", {"notify", "incident"}},
  };
  auto it = m.find(finding_type);
  // Both arms are const lvalues of the same type, so this binds to a static vector and copies
  // nothing.
  return it == m.end() ? general : it->second;
}

// A configured mode counts only if allowedModes lists it for this type; otherwise the default
// applies, as if no rule had been set.
std::string MaintenanceConfig::Rule(std::string_view finding_type) const {
  // Rules uses the ordinary string comparison, so the lookup needs a real std::string, unlike the
  // tables above.
  auto it = Rules.find(std::string(finding_type));
  if (it != Rules.end()) {
    for (const auto& mode : allowedModes(finding_type)) {
      // "Auto" set for queue_offline does not match "auto", so the result is that type's default,
      // "ask".
      if (mode == it->second) return mode;  // letter case counts
    }
  }
  // Reached without a rule and also with one that is not allowed: "auto" for "jam" ends here and
  // gives "notify".
  return std::string(defaultMode(finding_type));
}

std::string Rule(const std::optional<MaintenanceConfig>& m, std::string_view finding_type) {
  // A missing record acts like one with no rules, so callers need not test the optional
  // themselves.
  if (!m) return std::string(defaultMode(finding_type));
  return m->Rule(finding_type);
}

std::string ConfigETag(std::string_view etag_header, const Config& c) {
  // Taken as it stands, with its quotes and any W/ prefix, so it can go back unchanged in
  // If-None-Match.
  if (!etag_header.empty()) return std::string(etag_header);
  // HTTP entity tags carry their quotes, so version 17 becomes "17" with the quotes included. An
  // empty version gives just the two quotes.
  return "\"" + c.ConfigVersion + "\"";
}

::tarnel::Error FromJson(const json::Value& v, Device& out) {
  // The jsonFields templates are defined in this source file only, so other sources reach them
  // through plain functions like this one. A new record needs its key list and, for each direction
  // used, such a function.
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Tenant& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, User& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Accepts& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, AskOption& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, AskField& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Channel& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Folder& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, PublishedPrinter& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, OutputFolder& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, DataConnectionInfo& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, DataQueryInfo& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Limits& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Realtime& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, FleetTarget& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, FleetConfig& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Repoint& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, InstallDriver& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Install& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, PanelSession& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, MaintenanceConfig& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, FixOrder& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, QueueTarget& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Operation& out) {
  return json::ReadFields(v, out);
}
::tarnel::Error FromJson(const json::Value& v, Config& out) {
  // A wrong type at any depth fails the whole configuration, and so does a root that is not an
  // object, such as [].
  return json::ReadFields(v, out);
}

// The result is an ordered JSON object, which keeps the sequence of the jsonFields calls.
json::Ordered ToJson(const Device& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Tenant& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const User& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Accepts& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const AskOption& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const AskField& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Channel& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Folder& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const PublishedPrinter& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const OutputFolder& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const DataConnectionInfo& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const DataQueryInfo& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Limits& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Realtime& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const FleetTarget& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const FleetConfig& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Repoint& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const InstallDriver& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Install& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const PanelSession& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const MaintenanceConfig& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const FixOrder& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const QueueTarget& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Operation& r) {
  return json::WriteFields(r);
}
json::Ordered ToJson(const Config& r) {
  // Unset lists come out as [] and not as null, so a default-made Config still encodes with its
  // list keys present.
  return json::WriteFields(r);
}

}  // namespace tarnel::api
