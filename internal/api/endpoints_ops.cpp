/*
 * Maps the Tarnel's operations endpoints (drivers, installs, printers, fleet, fixes, panel) to
 * plain functions. Each call builds a Request, hands it to Client::doRequest and either decodes
 * the reply into a record or keeps only its error. The ToJson overloads shape the bodies and the
 * FromJson overloads read the replies, nested records included. Nothing is stored between calls:
 * client and context come in as arguments, and failures go back to the caller as values.
 */
#include "internal/api/endpoints_ops.hpp"

#include "internal/api/endpoints_json.hpp"

namespace tarnel::api {

using detail::KeyReader;
using detail::noResult;

namespace {

// Both limits count bytes, also when charCut applies them, so a text with accented letters holds
// fewer characters than the number says.
constexpr size_t kErrorCut = 1900;
constexpr size_t kDetailCut = 480;

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx. For "é" (C3 A9), A9 &
// C0 is 80, a continuation, while C3 & C0 is C0, the start of a character.
bool continuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Marks the request idempotent unless told otherwise. Requests for an install or a fix and answers
// to a panel exchange pass kAuthSingle instead, so a new caller has to decide whether sending its
// body twice would do harm.
Request post(std::string path, BodyProducer body, RequestFlags flags = kAuthIdempotent) {
  return {.Method = "POST", .Path = std::move(path), .Body = std::move(body), .Flags = flags};
}

}  // namespace

// A text shorter than n comes back whole, since substr stops at the end. The result is a view into
// s, so callers copy it before s goes away.
std::string_view byteCut(std::string_view s, size_t n) {
  return s.substr(0, n);
}

// Like byteCut, but never ends within a UTF-8 character, so the result can be up to three bytes
// shorter than n for valid text. It too returns a view into s.
std::string_view charCut(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte to be dropped. While it continues a character, the cut moves back to
  // where that character starts. For "añb" (61 C3 B1 62) and n = 2, s[2] is B1, so end becomes 1
  // and "a" remains; with n = 3, s[3] is "b" and "añ" is kept. The early return above keeps s[n]
  // within the text.
  size_t end = n;
  while (end > 0 && continuationByte(s[end])) --end;
  return s.substr(0, end);
}

// ---- encoding ---------------------------------------------------------------

json::Ordered ToJson(const InstallRequest& r) {
  // Starting from object() makes a request with nothing set go out as {} and not as null.
  json::Ordered o = json::Ordered::object();
  json::PutOmitEmpty(o, "queue", r.Queue);
  json::PutOmitEmpty(o, "duplex", r.Duplex);
  json::PutOmitEmpty(o, "colour", r.Colour);
  return o;
}

// Kind and status are written even when empty; the error key appears only when there is a text.
json::Ordered ToJson(const FindingAction& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "kind", r.Kind);
  json::Put(o, "status", r.Status);
  json::PutOmitEmpty(o, "error", r.Error);
  return o;
}

// Put marks the keys that each finding carries, PutOmitEmpty those that depend on what was found.
// Moving a key from one to the other changes what the server receives for an empty value.
json::Ordered ToJson(const Finding& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "key", r.Key);
  json::Put(o, "type", r.Type);
  json::PutOmitEmpty(o, "serial", r.Serial);
  json::PutOmitEmpty(o, "ip", r.IP);
  json::PutOmitEmpty(o, "queue", r.Queue);
  json::Put(o, "severity", r.Severity);
  json::Put(o, "evidence", r.Evidence);
  json::PutOmitEmpty(o, "action", r.Action);
  json::Put(o, "observed_at", r.ObservedAt);
  return o;
}

json::Ordered ToJson(const FixRequest& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "key", r.Key);
  json::Put(o, "type", r.Type);
  json::PutOmitEmpty(o, "queue", r.Queue);
  return o;
}

json::Ordered ToJson(const QueueInfo& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", r.Name);
  json::Put(o, "via", r.Via);
  json::PutOmitEmpty(o, "address", r.Address);
  json::PutOmitEmpty(o, "driver", r.Driver);
  json::PutOmitEmpty(o, "driver_version", r.DriverVersion);
  json::PutOmitEmpty(o, "state", r.State);
  // Written with Put so that false is sent too; the server can then tell a queue that is not the
  // default from one that says nothing about it.
  json::Put(o, "default", r.Default);
  json::PutOmitEmpty(o, "last_job_at", r.LastJobAt);
  return o;
}

json::Ordered ToJson(const QueueTargetReport& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "serial", r.Serial);
  json::Put(o, "resolves", r.Resolves);
  // Present even when no queue was found for the serial, so an empty result is reported as such.
  json::Put(o, "queues", r.Queues);
  return o;
}

json::Ordered ToJson(const QueuesReport& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "targets", r.Targets);
  return o;
}

// ---- decoding ---------------------------------------------------------------

::tarnel::Error FromJson(const json::Value& v, InstallDevice& out) {
  // The pattern of the readers below: the chain stops reading at the first error, and err is
  // copied out before the temporary KeyReader ends. A value that is not an object fails before the
  // first key. After an error, out may be partly filled and should not be used.
  return KeyReader{v}("name", out.Name)("mode", out.Mode).err;
}

::tarnel::Error FromJson(const json::Value& v, InstallOrder& out) {
  // The order of the keys decides which error is reported when several values are malformed.
  return KeyReader{v}("uuid", out.UUID)("status", out.Status)("error", out.Error)("summary", out.Summary)(
             "queue", out.Queue)("device", out.Device)("done_at", out.DoneAt)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, InstallReply& out) {
  return KeyReader{v}("via", out.Via)("install", out.Install).err;
}

::tarnel::Error FromJson(const json::Value& v, OfficeSite& out) {
  return KeyReader{v}("id", out.ID)("name", out.Name).err;
}

::tarnel::Error FromJson(const json::Value& v, OfficeDriver& out) {
  return KeyReader{v}("kind", out.Kind)("name", out.Name)("version", out.Version)("reason", out.Reason)(
             "hint", out.Hint)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, OfficePrinter& out) {
  return KeyReader{v}("unit", out.Unit)("name", out.Name)("model", out.Model)("vendor", out.Vendor)(
             "ip", out.IP)("site", out.Site)("installed_here", out.InstalledHere)("driver", out.Driver)(
             "installable", out.Installable)("reason", out.Reason)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, OfficePrinters& out) {
  return KeyReader{v}("site", out.Site)("printers", out.Printers).err;
}

::tarnel::Error FromJson(const json::Value& v, FleetFoundReply& out) {
  return KeyReader{v}("found", out.Found)("new", out.New)("moved", out.Moved).err;
}

::tarnel::Error FromJson(const json::Value& v, FleetReadingsReply& out) {
  return KeyReader{v}("read", out.Read)("kept", out.Kept).err;
}

::tarnel::Error FromJson(const json::Value& v, FindingAck& out) {
  return KeyReader{v}("key", out.Key)("uuid", out.UUID)("state", out.State).err;
}

::tarnel::Error FromJson(const json::Value& v, FindingsReply& out) {
  return KeyReader{v}("findings", out.Findings).err;
}

::tarnel::Error FromJson(const json::Value& v, FixOrderStatus& out) {
  return KeyReader{v}("uuid", out.UUID)("key", out.Key)("status", out.Status)("error", out.Error).err;
}

::tarnel::Error FromJson(const json::Value& v, FixReply& out) {
  return KeyReader{v}("via", out.Via)("fix", out.Fix).err;
}

::tarnel::Error FromJson(const json::Value& v, PanelExchange& out) {
  return KeyReader{v}("id", out.ID)("session", out.Session)("method", out.Method)("path", out.Path)(
             "headers", out.Headers)("body", out.Body)
      .err;
}

// ---- methods ----------------------------------------------------------------

::tarnel::Error DownloadDriver(const Context& ctx, const Client& c, int64_t id, const Sink& sink) {
  // The driver's bytes go to sink and not into a record, so only the outcome of the request is
  // returned.
  return noResult(c.doRequest(
      ctx,
      {.Method = "GET", .Path = "drivers/" + std::to_string(id), .Flags = kAuthIdempotent, .Sink = sink}));
}

::tarnel::Error ReportInstallVia(const Context& ctx, const Client& c, std::string_view uuid, bool ok,
                                 std::string_view error_text, std::string_view via, std::string_view detail) {
  // On success error_text is ignored, even if the caller passed one.
  std::map<std::string, std::string> body{{"status", ok ? "done" : "failed"}};
  // A failure carries its "error" key even when the text is empty.
  if (!ok) body["error"] = std::string(byteCut(error_text, kErrorCut));
  // Empty values leave their keys out, so ReportInstall, which passes both as empty, sends just
  // the status and, for a failure, the error. A failure with no text gives
  // {"error":"","status":"failed"}, as the map sorts its keys.
  if (!via.empty()) body["via"] = std::string(via);
  if (!detail.empty()) body["detail"] = std::string(charCut(detail, kDetailCut));
  return noResult(c.doRequest(ctx, post("installs/" + escapePath(uuid), jsonBody(body))));
}

::tarnel::Error ReportInstall(const Context& ctx, const Client& c, std::string_view uuid, bool ok,
                              std::string_view error_text) {
  return ReportInstallVia(ctx, c, uuid, ok, error_text, "", "");
}

// Accepts the order either under an "install" key or as the reply object itself.
Result<InstallOrder> InstallStatus(const Context& ctx, const Client& c, std::string_view uuid) {
  auto rep =
      c.doRequest(ctx, {.Method = "GET", .Path = "installs/" + escapePath(uuid), .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  json::Value v;
  if (::tarnel::Error e = decodeValue(*rep, v)) return Fail(e);
  // Checked before the lookup, so a reply that is an array or a text fails here with a clear
  // error.
  if (::tarnel::Error e = json::ExpectObject(v)) return Fail(e);
  // Points into v, which therefore has to stay alive and unchanged until Decode is done. A null
  // pointer means that the reply itself is the record.
  const json::Value* wrapped = json::Find(v, "install");
  InstallOrder out;
  // Only the wrapped form gets the "install" prefix, so the path in the error matches the reply
  // that was received.
  if (::tarnel::Error e = json::Decode(wrapped != nullptr ? *wrapped : v, out))
    return Fail(wrapped != nullptr ? json::PrefixError(e, "install") : e);
  return out;
}

Result<OfficePrinters> GetOfficePrinters(const Context& ctx, const Client& c) {
  auto rep = c.doRequest(ctx, {.Method = "GET", .Path = "printers/office", .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<OfficePrinters>(*rep);
}

Result<InstallReply> RequestInstall(const Context& ctx, const Client& c, int64_t unit, std::string_view queue,
                                    std::string_view duplex, std::optional<bool> colour) {
  // The views are copied into strings the request owns. An empty queue or duplex and an unset
  // colour are then left out of the body by ToJson.
  InstallRequest in{std::string(queue), std::string(duplex), colour};
  auto rep =
      c.doRequest(ctx, post("printers/" + std::to_string(unit) + "/install", jsonBody(in), kAuthSingle));
  if (!rep) return Fail(rep.error());
  return decodeAs<InstallReply>(*rep);
}

::tarnel::Error ReportPrintLog(const Context& ctx, const Client& c, const json::Ordered& entries) {
  // The entries go in as the caller built them, without a check of their shape or number.
  json::Ordered body = json::Ordered::object();
  body["entries"] = entries;
  return noResult(c.doRequest(ctx, post("print-log", jsonBody(std::move(body)))));
}

Result<FleetFoundReply> ReportFleetFound(const Context& ctx, const Client& c,
                                         const std::vector<FleetFound>& found) {
  // An empty list is sent as well; the call is not skipped, so the server learns that nothing was
  // found.
  json::Ordered body = json::Ordered::object();
  json::Put(body, "found", found);
  auto rep = c.doRequest(ctx, post("fleet/found", jsonBody(std::move(body))));
  if (!rep) return Fail(rep.error());
  return decodeAs<FleetFoundReply>(*rep);
}

Result<FleetReadingsReply> ReportFleetReadings(const Context& ctx, const Client& c,
                                               const std::vector<FleetReading>& readings) {
  json::Ordered body = json::Ordered::object();
  // No readings are sent as null and not as an empty list, unlike in ReportFleetFound and
  // ReportFindings, which use Put in both cases.
  if (readings.empty()) {
    body["readings"] = nullptr;
  } else {
    json::Put(body, "readings", readings);
  }
  auto rep = c.doRequest(ctx, post("fleet/readings", jsonBody(std::move(body))));
  if (!rep) return Fail(rep.error());
  return decodeAs<FleetReadingsReply>(*rep);
}

Result<FindingsReply> ReportFindings(const Context& ctx, const Client& c,
                                     const std::vector<Finding>& findings) {
  // The reply's acknowledgements carry the key of the finding, which is what a caller can match
  // them by.
  json::Ordered body = json::Ordered::object();
  json::Put(body, "findings", findings);
  auto rep = c.doRequest(ctx, post("fleet/findings", jsonBody(std::move(body))));
  if (!rep) return Fail(rep.error());
  return decodeAs<FindingsReply>(*rep);
}

Result<FixReply> RequestFix(const Context& ctx, const Client& c, std::string_view key, std::string_view type,
                            std::string_view queue) {
  // As with an install, the request is sent with kAuthSingle. The uuid of the order that comes
  // back is what FixStatus and ReportFix take.
  FixRequest in{std::string(key), std::string(type), std::string(queue)};
  auto rep = c.doRequest(ctx, post("maintenance/fixes", jsonBody(in), kAuthSingle));
  if (!rep) return Fail(rep.error());
  return decodeAs<FixReply>(*rep);
}

Result<FixOrderStatus> FixStatus(const Context& ctx, const Client& c, std::string_view uuid) {
  auto rep = c.doRequest(
      ctx, {.Method = "GET", .Path = "maintenance/fixes/" + escapePath(uuid), .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<FixOrderStatus>(*rep);
}

::tarnel::Error ReportFix(const Context& ctx, const Client& c, std::string_view uuid, std::string_view status,
                          std::string_view error_text) {
  // The error key depends only on the text and not on the status, unlike in ReportInstallVia,
  // where a failure has the key even when its text is empty.
  std::map<std::string, std::string> body{{"status", std::string(status)}};
  if (!error_text.empty()) body["error"] = std::string(byteCut(error_text, kErrorCut));
  return noResult(c.doRequest(ctx, post("maintenance/fixes/" + escapePath(uuid), jsonBody(body))));
}

::tarnel::Error ReportQueues(const Context& ctx, const Client& c, const QueuesReport& report) {
  // A report without targets still has its "targets" key, because ToJson writes it
  // unconditionally.
  return noResult(c.doRequest(ctx, post("fleet/queues", jsonBody(report))));
}

::tarnel::Error ReportOperation(const Context& ctx, const Client& c, std::string_view uuid,
                                std::string_view status, std::string_view error_text,
                                std::string_view detail) {
  std::map<std::string, std::string> body{{"status", std::string(status)}};
  // Error and detail are both cut at a character boundary, the first at 1900 bytes and the second
  // at 480. Empty ones leave their keys out.
  if (!error_text.empty()) body["error"] = std::string(charCut(error_text, kErrorCut));
  if (!detail.empty()) body["detail"] = std::string(charCut(detail, kDetailCut));
  return noResult(c.doRequest(ctx, post("operations/" + escapePath(uuid), jsonBody(body))));
}

Result<std::vector<PanelExchange>> PendingPanelExchanges(const Context& ctx, const Client& c) {
  // The only GET here sent with kAuthSingle; the others are marked idempotent.
  auto rep = c.doRequest(ctx, {.Method = "GET", .Path = "panel/exchanges", .Flags = kAuthSingle});
  if (!rep) return Fail(rep.error());
  json::Value v;
  if (::tarnel::Error e = decodeValue(*rep, v)) return Fail(e);
  // A reply without "exchanges" leaves the list empty and counts as success, so nothing pending
  // and a missing key look the same to the caller.
  std::vector<PanelExchange> out;
  if (::tarnel::Error e = KeyReader{v}("exchanges", out).err) return Fail(e);
  return out;
}

::tarnel::Error AnswerPanelExchange(const Context& ctx, const Client& c, int64_t id, int status,
                                    const std::optional<std::map<std::string, std::string>>& headers,
                                    std::string_view body) {
  // The three keys are written whatever their values, so unset headers still have their key. The
  // id is the one received from PendingPanelExchanges.
  json::Ordered o = json::Ordered::object();
  json::Put(o, "body", body);
  json::Put(o, "headers", headers);
  json::Put(o, "status", status);
  return noResult(
      c.doRequest(ctx, post("panel/exchanges/" + std::to_string(id), jsonBody(std::move(o)), kAuthSingle)));
}

}  // namespace tarnel::api
