/*
 * Turns the pairing, configuration, heartbeat, watched-folder and release calls into HTTP requests
 * and their replies into typed results. Each endpoint function passes a request to the client's
 * doRequest with flags that set whether it is authorised and when it may be tried again, then
 * decodes the reply; the ToJson and FromJson overloads convert the bodies. Nothing is kept here
 * between calls: the caller holds the configuration's tag and passes it back. Some statuses get a
 * meaning of their own: a marked 409 when connecting, a 304 for the configuration, and a 404 when
 * deleting a folder or asking for a release.
 */
#include "internal/api/endpoints_pairing.hpp"

#include "internal/api/endpoints_json.hpp"

#include "internal/base/strutil.hpp"

namespace tarnel::api {

namespace {

using detail::decodeUnder;

// A 409 whose JSON body says "service_code": the code installs a service.
::tarnel::Error serviceCodeOr(const ::tarnel::Error& err) {
  // The unqualified Error is this namespace's type with a status and a body, not ::tarnel::Error.
  // Any error of another kind gives null here and is returned unchanged.
  const Error* e = As<Error>(err);
  if (e == nullptr || e->Status != 409) return err;
  // A 409 with an unreadable or different body keeps its original error, so an ordinary conflict
  // is not mistaken for a service code.
  Result<json::Value> body = json::Parse(e->Body);
  if (!body || !body->is_object()) return err;
  std::string marker, message, tenant;
  json::Value tenant_obj;
  if (json::Get(*body, "error", marker) || marker != "service_code") return err;
  // The message and the tenant's name only word the error: a missing or
  // mistyped one leaves its text empty.
  (void)json::Get(*body, "message", message);
  // The tenant is first read as a raw value, so a text or null in its place is skipped and only
  // the name stays empty.
  if (!json::Get(*body, "tenant", tenant_obj) && tenant_obj.is_object())
    (void)json::Get(tenant_obj, "name", tenant);
  return NewServiceCodeError(std::move(tenant), std::move(message));
}

}  // namespace

json::Ordered ToJson(const FolderState& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "uuid", r.UUID);
  json::Put(o, "state", r.State);
  json::PutOmitEmpty(o, "error", r.Error);
  return o;
}

// The default flag is written even when false; kind and capabilities lose their keys when empty.
json::Ordered ToJson(const PrinterInfo& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", r.Name);
  json::PutOmitEmpty(o, "kind", r.Kind);
  json::Put(o, "default", r.Default);
  json::PutOmitEmpty(o, "capabilities", r.Capabilities);
  return o;
}

// The pause flag, the counters and the printers always have their keys, so a zero count is
// reported as zero and not as missing. Empty versions, folders and notices are left out.
json::Ordered ToJson(const Heartbeat& r) {
  json::Ordered o = json::Ordered::object();
  json::PutOmitEmpty(o, "agent_version", r.AgentVersion);
  json::PutOmitEmpty(o, "os_version", r.OSVersion);
  json::PutOmitEmpty(o, "machine_id", r.MachineID);
  json::Put(o, "paused", r.Paused);
  json::Put(o, "queue", r.Queue);
  json::Put(o, "sent_today", r.SentToday);
  json::Put(o, "errors", r.Errors);
  json::PutOmitEmpty(o, "folders", r.Folders);
  json::Put(o, "printers", r.Printers);
  json::PutOmitEmpty(o, "notices", r.Notices);
  return o;
}

json::Ordered ToJson(const FolderInput& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", r.Name);
  json::Put(o, "path", r.Path);
  json::Put(o, "channel", r.Channel);
  json::PutOmitEmpty(o, "recursive", r.Recursive);
  json::PutOmitEmpty(o, "after_send", r.AfterSend);
  json::PutOmitEmpty(o, "keep_days", r.KeepDays);
  json::PutOmitEmpty(o, "settle_seconds", r.SettleSeconds);
  return o;
}

// Any key can be left out, so the body names only what is to change. There is no path key: a patch
// cannot move a folder, whose path is given in FolderInput at creation.
json::Ordered ToJson(const FolderPatch& r) {
  json::Ordered o = json::Ordered::object();
  json::PutOmitEmpty(o, "name", r.Name);
  json::PutOmitEmpty(o, "channel", r.Channel);
  json::PutOmitEmpty(o, "recursive", r.Recursive);
  json::PutOmitEmpty(o, "after_send", r.AfterSend);
  json::PutOmitEmpty(o, "keep_days", r.KeepDays);
  json::PutOmitEmpty(o, "settle_seconds", r.SettleSeconds);
  json::PutOmitEmpty(o, "is_active", r.IsActive);
  return o;
}

// Writes all seven keys even when empty, under the names the Release overload of FromJson reads,
// so a key renamed in one must be renamed in the other.
json::Ordered ToJson(const Release& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "version", r.Version);
  json::Put(o, "notes", r.Notes);
  json::Put(o, "file", r.File);
  json::Put(o, "url", r.URL);
  json::Put(o, "sha256", r.SHA256);
  json::Put(o, "manifest_url", r.ManifestURL);
  json::Put(o, "manifest_signature_url", r.ManifestSignatureURL);
  return o;
}

::tarnel::Error FromJson(const json::Value& v, Pairing& out) {
  // Reading stops at the first error, which leaves out partly filled; its contents count only when
  // the returned error is empty.
  if (::tarnel::Error e = json::ExpectObject(v)) return e;
  if (::tarnel::Error e = json::Get(v, "token", out.Token)) return e;
  if (::tarnel::Error e = json::Get(v, "tenant", out.Tenant)) return e;
  if (::tarnel::Error e = json::Get(v, "user", out.User)) return e;
  return json::Get(v, "device", out.Device);
}

::tarnel::Error FromJson(const json::Value& v, HeartbeatReply& out) {
  if (::tarnel::Error e = json::ExpectObject(v)) return e;
  if (::tarnel::Error e = json::Get(v, "config_version", out.ConfigVersion)) return e;
  return json::Get(v, "server_time", out.ServerTime);
}

::tarnel::Error FromJson(const json::Value& v, Release& out) {
  if (::tarnel::Error e = json::ExpectObject(v)) return e;
  // The braced list needs pairs of one type, so a new field of another type cannot join it and
  // needs its own Get, as notes has below.
  for (auto [key, field] :
       {std::pair{"version", &out.Version}, std::pair{"file", &out.File}, std::pair{"url", &out.URL},
        std::pair{"sha256", &out.SHA256}, std::pair{"manifest_url", &out.ManifestURL},
        std::pair{"manifest_signature_url", &out.ManifestSignatureURL}}) {
    if (::tarnel::Error e = json::Get(v, key, *field)) return e;
  }
  return json::Get(v, "notes", out.Notes);
}

// Runs without a session, since pairing is what yields the token. The request is tried again only
// if it never reached the Tarnel.
Result<Pairing> Connect(const Context& ctx, const Client& c, std::string_view code,
                        const sysinfo::DeviceInfo& device) {
  json::Ordered body = json::Ordered::object();
  // Spaces or a line break around a typed or pasted code are dropped before it is sent.
  json::Put(body, "code", strutil::TrimSpace(code));
  json::Put(body, "device", device);
  auto rep = c.doRequest(ctx, {.Method = "POST",
                               .Path = "auth/connect",
                               .Body = jsonBody(std::move(body)),
                               .Flags = kUnauthRetryTransport});
  if (!rep) return Fail(serviceCodeOr(rep.error()));
  return decodeAs<Pairing>(*rep);
}

Result<ServiceCode> ServiceConnectCode(const Context& ctx, const Client& c) {
  auto rep = c.doRequest(ctx, {.Method = "POST", .Path = "auth/connect-code", .Flags = kAuthSingle});
  if (!rep) return Fail(rep.error());
  json::Value v;
  if (::tarnel::Error e = decodeValue(*rep, v)) return Fail(e);
  if (::tarnel::Error e = json::ExpectObject(v)) return Fail(e);
  ServiceCode out;
  if (::tarnel::Error e = json::Get(v, "code", out.Code)) return Fail(e);
  if (::tarnel::Error e = json::Get(v, "expires_at", out.ExpiresAt)) return Fail(e);
  // A reply can decode well and still hold an empty code; failing here means a returned
  // ServiceCode always has one.
  if (out.Code.empty()) return Fail(NewError("the Tarnel did not give a pairing code"));
  return out;
}

::tarnel::Error Disconnect(const Context& ctx, const Client& c) {
  // The reply's body is ignored. A 404 stays an error here, unlike in DeleteFolder.
  auto rep = c.doRequest(ctx, {.Method = "DELETE", .Path = "auth/device", .Flags = kAuthIdempotent});
  return rep ? ::tarnel::Error() : rep.error();
}

Result<ConfigPull> FetchConfig(const Context& ctx, const Client& c, std::string_view etag) {
  Request req{.Method = "GET", .Path = "config", .Flags = kAuthIdempotent};
  // An empty tag makes the request unconditional, so a caller with no stored configuration passes
  // "" and gets the full one.
  if (!etag.empty()) req.Headers.emplace_back("If-None-Match", std::string(etag));
  auto rep = c.doRequest(ctx, req);
  if (!rep) return Fail(rep.error());
  // This must come before decoding, because a 304 carries no configuration. The caller's own tag
  // is handed back, so the tag in the result can be stored whether or not anything changed.
  if (rep->Status == 304) return ConfigPull{std::nullopt, std::string(etag), false};
  Result<Config> cfg = decodeAs<Config>(*rep);
  if (!cfg) return Fail(cfg.error());
  // The tag has to be worked out before the next line moves the configuration out of cfg.
  std::string tag = ConfigETag(rep->Header("ETag"), *cfg);
  return ConfigPull{std::move(*cfg), std::move(tag), true};
}

Result<HeartbeatReply> SendHeartbeat(const Context& ctx, const Client& c, const Heartbeat& hb) {
  auto rep = c.doRequest(
      ctx, {.Method = "POST", .Path = "devices/heartbeat", .Body = jsonBody(hb), .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<HeartbeatReply>(*rep);
}

Result<Folder> CreateFolder(const Context& ctx, const Client& c, const FolderInput& in) {
  // Creating is not repeatable: a second try after a lost reply could add the folder twice, so
  // only a request that never arrived is sent again.
  auto rep = c.doRequest(
      ctx, {.Method = "POST", .Path = "watched-folders", .Body = jsonBody(in), .Flags = kAuthRetryTransport});
  if (!rep) return Fail(rep.error());
  return decodeUnder<Folder>(*rep, "folder");
}

Result<Folder> UpdateFolder(const Context& ctx, const Client& c, std::string_view uuid,
                            const FolderPatch& patch) {
  // Applying the same patch twice ends in the same settings, so this one may be repeated, unlike
  // CreateFolder.
  auto rep = c.doRequest(ctx, {.Method = "PUT",
                               .Path = "watched-folders/" + escapePath(uuid),
                               .Body = jsonBody(patch),
                               .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeUnder<Folder>(*rep, "folder");
}

::tarnel::Error DeleteFolder(const Context& ctx, const Client& c, std::string_view uuid) {
  auto rep = c.doRequest(
      ctx, {.Method = "DELETE", .Path = "watched-folders/" + escapePath(uuid), .Flags = kAuthIdempotent});
  if (rep) return {};
  // A folder that is already gone is the result asked for. It also covers a repeated try: if the
  // first deleted the folder and its reply was lost, the second gets 404 and must still count as
  // success.
  if (const Error* e = As<Error>(rep.error()); e && e->Status == 404) return {};
  return rep.error();
}

::tarnel::Error DeleteKnownFolder(const Context& ctx, const Client& c, std::string_view uuid) {
  // Tried again only when it never reached the Tarnel: a 404 after a lost
  // reply could be this request's own deletion.
  auto rep = c.doRequest(
      ctx, {.Method = "DELETE", .Path = "watched-folders/" + escapePath(uuid), .Flags = kAuthRetryTransport});
  if (rep) return {};
  // A 404 is returned as an error here, so the caller can tell a folder it deleted from one that
  // was already gone.
  return rep.error();
}

Result<std::optional<Release>> LatestRelease(const Context& ctx, const Client& c, std::string_view platform,
                                             std::string_view arch) {
  Query q{{"platform", {std::string(platform)}}};
  if (!arch.empty()) q["arch"] = {std::string(arch)};
  auto rep =
      c.doRequest(ctx, {.Method = "GET", .Path = "releases/latest", .Query = q, .Flags = kUnauthIdempotent});
  if (!rep) {
    // No release for this platform is an answer, not a failure: the Result succeeds and holds an
    // empty optional, so callers must check both before using the release.
    if (const Error* e = As<Error>(rep.error()); e && e->Status == 404) return std::optional<Release>();
    return Fail(rep.error());
  }
  Result<Release> r = decodeAs<Release>(*rep);
  if (!r) return Fail(r.error());
  return std::optional<Release>(std::move(*r));
}

}  // namespace tarnel::api
