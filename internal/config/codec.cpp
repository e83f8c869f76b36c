// The JSON forms of config.json's records: keys in the file's order, the
// omission rules of each key, and lenient reading (any letter case, unknown
// keys ignored, null as absent).
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"

namespace tarnel::config {

using json::Get;
using json::Ordered;
using json::Put;
using json::PutOmitEmpty;
using json::Value;

// Reads every listed key of an object, stopping at the first error.
#define TARNEL_GET(key, field) \
  if (Error e = Get(v, key, field)) return e

Ordered ToJson(const Account& a) {
  Ordered o = Ordered::object();
  Put(o, "id", a.ID);
  Put(o, "tarnel", a.Tarnel);
  Put(o, "tenant", a.Tenant);
  Put(o, "tenant_name", a.TenantName);
  Put(o, "user_id", a.UserID);
  Put(o, "user_name", a.UserName);
  Put(o, "user_email", a.UserEmail);
  Put(o, "device_name", a.DeviceName);
  Put(o, "active", a.Active);
  Put(o, "connected_at", a.ConnectedAt);
  PutOmitEmpty(o, "config_etag", a.ConfigETag);
  PutOmitEmpty(o, "folders_adopted", a.FoldersAdopted);
  return o;
}

Error FromJson(const Value& v, Account& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("id", out.ID);
  TARNEL_GET("tarnel", out.Tarnel);
  TARNEL_GET("tenant", out.Tenant);
  TARNEL_GET("tenant_name", out.TenantName);
  TARNEL_GET("user_id", out.UserID);
  TARNEL_GET("user_name", out.UserName);
  TARNEL_GET("user_email", out.UserEmail);
  TARNEL_GET("device_name", out.DeviceName);
  TARNEL_GET("active", out.Active);
  TARNEL_GET("connected_at", out.ConnectedAt);
  TARNEL_GET("config_etag", out.ConfigETag);
  TARNEL_GET("folders_adopted", out.FoldersAdopted);
  return {};
}

Ordered ToJson(const PrinterSettings& p) {
  Ordered o = Ordered::object();
  Put(o, "enabled", p.Enabled);
  PutOmitEmpty(o, "port", p.Port);
  PutOmitEmpty(o, "default_channel", p.DefaultChannel);
  Put(o, "always_ask", p.AlwaysAsk);
  PutOmitEmpty(o, "forward", p.Forward);
  PutOmitEmpty(o, "token", p.Token);
  return o;
}

Error FromJson(const Value& v, PrinterSettings& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("enabled", out.Enabled);
  TARNEL_GET("port", out.Port);
  TARNEL_GET("default_channel", out.DefaultChannel);
  TARNEL_GET("always_ask", out.AlwaysAsk);
  TARNEL_GET("forward", out.Forward);
  TARNEL_GET("token", out.Token);
  return {};
}

Ordered ToJson(const SNMPSettings& s) {
  Ordered o = Ordered::object();
  PutOmitEmpty(o, "enabled", s.Enabled);
  PutOmitEmpty(o, "community", s.Community);
  PutOmitEmpty(o, "port", s.Port);
  PutOmitEmpty(o, "timeout_seconds", s.TimeoutSeconds);
  PutOmitEmpty(o, "retries", s.Retries);
  return o;
}

Error FromJson(const Value& v, SNMPSettings& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("enabled", out.Enabled);
  TARNEL_GET("community", out.Community);
  TARNEL_GET("port", out.Port);
  TARNEL_GET("timeout_seconds", out.TimeoutSeconds);
  TARNEL_GET("retries", out.Retries);
  return {};
}

Ordered ToJson(const PrintingSettings& p) {
  Ordered o = Ordered::object();
  PutOmitEmpty(o, "sumatra_path", p.SumatraPath);
  PutOmitEmpty(o, "snmp", p.SNMP);
  return o;
}

Error FromJson(const Value& v, PrintingSettings& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("sumatra_path", out.SumatraPath);
  TARNEL_GET("snmp", out.SNMP);
  return {};
}

Ordered ToJson(const LocalFolder& f) {
  Ordered o = Ordered::object();
  Put(o, "kind", f.Kind);
  PutOmitEmpty(o, "uuid", f.UUID);
  Put(o, "path", f.Path);
  PutOmitEmpty(o, "allow_delete", f.AllowDelete);
  PutOmitEmpty(o, "keep_days", f.KeepDays);
  PutOmitEmpty(o, "identity", f.Identity);
  return o;
}

Error FromJson(const Value& v, LocalFolder& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("kind", out.Kind);
  TARNEL_GET("uuid", out.UUID);
  TARNEL_GET("path", out.Path);
  TARNEL_GET("allow_delete", out.AllowDelete);
  TARNEL_GET("keep_days", out.KeepDays);
  TARNEL_GET("identity", out.Identity);
  return {};
}

Ordered ToJson(const DataAuth& a) {
  Ordered o = Ordered::object();
  Put(o, "kind", a.Kind);
  PutOmitEmpty(o, "login_url", a.LoginURL);
  PutOmitEmpty(o, "user_field", a.UserField);
  PutOmitEmpty(o, "pass_field", a.PassField);
  PutOmitEmpty(o, "token_path", a.TokenPath);
  return o;
}

Error FromJson(const Value& v, DataAuth& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("kind", out.Kind);
  TARNEL_GET("login_url", out.LoginURL);
  TARNEL_GET("user_field", out.UserField);
  TARNEL_GET("pass_field", out.PassField);
  TARNEL_GET("token_path", out.TokenPath);
  return {};
}

Ordered ToJson(const AllowRule& r) {
  Ordered o = Ordered::object();
  Put(o, "method", r.Method);
  Put(o, "pattern", r.Pattern);
  return o;
}

Error FromJson(const Value& v, AllowRule& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("method", out.Method);
  TARNEL_GET("pattern", out.Pattern);
  return {};
}

Ordered ToJson(const DataConnection& c) {
  Ordered o = Ordered::object();
  Put(o, "id", c.ID);
  PutOmitEmpty(o, "tarnel_uuid", c.TarnelUUID);
  Put(o, "name", c.Name);
  Put(o, "kind", c.Kind);
  PutOmitEmpty(o, "host", c.Host);
  PutOmitEmpty(o, "port", c.Port);
  PutOmitEmpty(o, "database", c.Database);
  PutOmitEmpty(o, "user", c.User);
  PutOmitEmpty(o, "tables", c.Tables);
  PutOmitEmpty(o, "options", c.Options);
  PutOmitEmpty(o, "base_url", c.BaseURL);
  PutOmitEmpty(o, "auth", c.Auth);
  PutOmitEmpty(o, "allow", c.Allow);
  return o;
}

Error FromJson(const Value& v, DataConnection& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("id", out.ID);
  TARNEL_GET("tarnel_uuid", out.TarnelUUID);
  TARNEL_GET("name", out.Name);
  TARNEL_GET("kind", out.Kind);
  TARNEL_GET("host", out.Host);
  TARNEL_GET("port", out.Port);
  TARNEL_GET("database", out.Database);
  TARNEL_GET("user", out.User);
  TARNEL_GET("tables", out.Tables);
  TARNEL_GET("options", out.Options);
  TARNEL_GET("base_url", out.BaseURL);
  TARNEL_GET("auth", out.Auth);
  TARNEL_GET("allow", out.Allow);
  return {};
}

Ordered ToJson(const FileData& d) {
  Ordered o = Ordered::object();
  Put(o, "version", d.Version);
  Put(o, "device_uuid", d.DeviceUUID);
  Put(o, "accounts", d.Accounts);
  PutOmitEmpty(o, "language", d.Language);
  Put(o, "printer", d.Printer);
  PutOmitEmpty(o, "autostart_decided", d.AutostartDecided);
  PutOmitEmpty(o, "send_to_installed", d.SendToInstalled);
  PutOmitEmpty(o, "shared_printers", d.SharedPrinters);
  PutOmitEmpty(o, "shared_printers_set", d.SharedPrintersSet);
  PutOmitEmpty(o, "data_connections", d.DataConnections);
  Put(o, "printing", d.Printing);
  PutOmitEmpty(o, "folders", d.Folders);
  PutOmitEmpty(o, "folders_adopted", d.FoldersAdopted);
  PutOmitEmpty(o, "instance_key", d.InstanceKey);
  PutOmitEmpty(o, "proxy", d.Proxy);
  return o;
}

Error FromJson(const Value& v, FileData& out) {
  if (Error e = json::ExpectObject(v)) return e;
  TARNEL_GET("version", out.Version);
  TARNEL_GET("device_uuid", out.DeviceUUID);
  TARNEL_GET("accounts", out.Accounts);
  TARNEL_GET("language", out.Language);
  TARNEL_GET("printer", out.Printer);
  TARNEL_GET("autostart_decided", out.AutostartDecided);
  TARNEL_GET("send_to_installed", out.SendToInstalled);
  TARNEL_GET("shared_printers", out.SharedPrinters);
  TARNEL_GET("shared_printers_set", out.SharedPrintersSet);
  TARNEL_GET("data_connections", out.DataConnections);
  TARNEL_GET("printing", out.Printing);
  TARNEL_GET("folders", out.Folders);
  TARNEL_GET("folders_adopted", out.FoldersAdopted);
  TARNEL_GET("instance_key", out.InstanceKey);
  TARNEL_GET("proxy", out.Proxy);
  return {};
}

#undef TARNEL_GET

std::string EncodeFile(const FileData& d) {
  return json::Dump(ToJson(d)) + "\n";
}

}  // namespace tarnel::config
