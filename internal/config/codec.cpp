// The JSON forms of config.json's records: keys in the file's order, the
// omission rules of each key, and lenient reading (any letter case, unknown
// keys ignored, null as absent). Each record's keys are listed once, for
// reading and writing alike.
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"

namespace tarnel::config {

using json::Omit;

// One list serves both directions: F is the reader or the writer, and R is the record, const when
// writing. The order of the calls is the order of the keys in the file, so moving a line changes
// the bytes written. A key without Omit is written even when its value is empty or false.
template <typename F, json::FieldsOf<Account> R>
void jsonFields(F& f, R& r) {
  f("id", r.ID);
  f("tarnel", r.Tarnel);
  f("tenant", r.Tenant);
  f("tenant_name", r.TenantName);
  f("user_id", r.UserID);
  f("user_name", r.UserName);
  f("user_email", r.UserEmail);
  f("device_name", r.DeviceName);
  f("active", r.Active);
  f("connected_at", r.ConnectedAt);
  // Left out when empty and read back as the member's default, which is the same value, so nothing
  // is lost.
  f("config_etag", r.ConfigETag, Omit::WhenEmpty);
  f("folders_adopted", r.FoldersAdopted, Omit::WhenEmpty);
}

template <typename F, json::FieldsOf<PrinterSettings> R>
void jsonFields(F& f, R& r) {
  f("enabled", r.Enabled);
  // A port of 0 is dropped, and an absent port reads as 0, which stands for the default port.
  f("port", r.Port, Omit::WhenEmpty);
  f("default_channel", r.DefaultChannel, Omit::WhenEmpty);
  f("always_ask", r.AlwaysAsk);
  f("forward", r.Forward, Omit::WhenEmpty);
  f("token", r.Token, Omit::WhenEmpty);
}

template <typename F, json::FieldsOf<SNMPSettings> R>
void jsonFields(F& f, R& r) {
  // An optional is empty only when unset: an explicit false is written and survives, while an
  // unset value leaves the key out and keeps the default of on.
  f("enabled", r.Enabled, Omit::WhenEmpty);
  f("community", r.Community, Omit::WhenEmpty);
  f("port", r.Port, Omit::WhenEmpty);
  f("timeout_seconds", r.TimeoutSeconds, Omit::WhenEmpty);
  f("retries", r.Retries, Omit::WhenEmpty);
}

template <typename F, json::FieldsOf<PrintingSettings> R>
void jsonFields(F& f, R& r) {
  f("sumatra_path", r.SumatraPath, Omit::WhenEmpty);
  f("snmp", r.SNMP, Omit::WhenEmpty);
}

template <typename F, json::FieldsOf<LocalFolder> R>
void jsonFields(F& f, R& r) {
  f("kind", r.Kind);
  f("uuid", r.UUID, Omit::WhenEmpty);
  f("path", r.Path);
  f("allow_delete", r.AllowDelete, Omit::WhenEmpty);
  // Absent and set differ here too: LocalFolder::Keep uses 30 days only when no value is present.
  f("keep_days", r.KeepDays, Omit::WhenEmpty);
  f("identity", r.Identity, Omit::WhenEmpty);
}

template <typename F, json::FieldsOf<DataAuth> R>
void jsonFields(F& f, R& r) {
  f("kind", r.Kind);
  f("login_url", r.LoginURL, Omit::WhenEmpty);
  f("user_field", r.UserField, Omit::WhenEmpty);
  f("pass_field", r.PassField, Omit::WhenEmpty);
  f("token_path", r.TokenPath, Omit::WhenEmpty);
}

template <typename F, json::FieldsOf<AllowRule> R>
void jsonFields(F& f, R& r) {
  f("method", r.Method);
  f("pattern", r.Pattern);
}

template <typename F, json::FieldsOf<DataConnection> R>
void jsonFields(F& f, R& r) {
  f("id", r.ID);
  f("tarnel_uuid", r.TarnelUUID, Omit::WhenEmpty);
  f("name", r.Name);
  f("kind", r.Kind);
  f("host", r.Host, Omit::WhenEmpty);
  f("port", r.Port, Omit::WhenEmpty);
  f("database", r.Database, Omit::WhenEmpty);
  f("user", r.User, Omit::WhenEmpty);
  // An empty list is dropped here as it is for "allow", but the two mean opposite things: no
  // tables listed permits any table, no rules listed permits no request.
  f("tables", r.Tables, Omit::WhenEmpty);
  f("options", r.Options, Omit::WhenEmpty);
  f("base_url", r.BaseURL, Omit::WhenEmpty);
  // An absent key means no authentication, so the optional must stay unset rather than become an
  // empty DataAuth.
  f("auth", r.Auth, Omit::WhenEmpty);
  f("allow", r.Allow, Omit::WhenEmpty);
}

template <typename F, json::FieldsOf<FileData> R>
void jsonFields(F& f, R& r) {
  f("version", r.Version);
  f("device_uuid", r.DeviceUUID);
  // Has no omission rule: unset accounts are written as null, which keeps "never had an account"
  // apart from an empty list.
  f("accounts", r.Accounts);
  f("language", r.Language, Omit::WhenEmpty);
  f("printer", r.Printer);
  f("autostart_decided", r.AutostartDecided, Omit::WhenEmpty);
  f("send_to_installed", r.SendToInstalled, Omit::WhenEmpty);
  f("shared_printers", r.SharedPrinters, Omit::WhenEmpty);
  // Needed beside the map, since an empty map is omitted: this flag alone tells a set decided as
  // empty from one never decided.
  f("shared_printers_set", r.SharedPrintersSet, Omit::WhenEmpty);
  f("data_connections", r.DataConnections, Omit::WhenEmpty);
  f("printing", r.Printing);
  f("folders", r.Folders, Omit::WhenEmpty);
  f("folders_adopted", r.FoldersAdopted, Omit::WhenEmpty);
  f("instance_key", r.InstanceKey, Omit::WhenEmpty);
  f("proxy", r.Proxy, Omit::WhenEmpty);
}

// This pair and those below bind a record to its key list above; a new record needs its list and
// both functions.
Error FromJson(const json::Value& v, Account& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const Account& r) {
  return json::WriteFields(r);
}

Error FromJson(const json::Value& v, PrinterSettings& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const PrinterSettings& r) {
  return json::WriteFields(r);
}

Error FromJson(const json::Value& v, SNMPSettings& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const SNMPSettings& r) {
  return json::WriteFields(r);
}

Error FromJson(const json::Value& v, PrintingSettings& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const PrintingSettings& r) {
  return json::WriteFields(r);
}

Error FromJson(const json::Value& v, LocalFolder& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const LocalFolder& r) {
  return json::WriteFields(r);
}

Error FromJson(const json::Value& v, DataAuth& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const DataAuth& r) {
  return json::WriteFields(r);
}

Error FromJson(const json::Value& v, AllowRule& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const AllowRule& r) {
  return json::WriteFields(r);
}

Error FromJson(const json::Value& v, DataConnection& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const DataConnection& r) {
  return json::WriteFields(r);
}

// An error from a nested record carries the whole key path: a text in the SNMP port is reported as
// "printing.snmp.port". The read stops there, so out should not be used after an error.
Error FromJson(const json::Value& v, FileData& out) {
  return json::ReadFields(v, out);
}
json::Ordered ToJson(const FileData& r) {
  return json::WriteFields(r);
}

// Dump ends without a line end, so it is added here; the codec test compares the result byte for
// byte.
std::string EncodeFile(const FileData& d) {
  return json::Dump(ToJson(d)) + "\n";
}

}  // namespace tarnel::config
