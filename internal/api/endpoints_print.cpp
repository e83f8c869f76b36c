/*
 * Turns each printing endpoint into one request through Client::doRequest and maps its JSON to and
 * from the structs. Work flows in three steps: list what is pending, download an item's bytes into
 * a sink by its uuid, then report its status under the same uuid. Calls that return data pass a
 * failed request on before they decode; the others reduce the reply to its error. The functions
 * keep no state of their own, so the order of the steps is the caller's to keep.
 */
#include "internal/api/endpoints_print.hpp"

#include "internal/api/endpoints_json.hpp"

namespace tarnel::api {

using detail::KeyReader;

::tarnel::Error FromJson(const json::Value& v, PrintJob& out) {
  // Each call on the reader takes one key and its target and hands the reader on, so the chain
  // ends with the outcome in err. A new field needs its pair added here, or it keeps its default.
  return KeyReader{v}("uuid", out.UUID)("alias", out.Alias)("printer", out.Printer)(
             "file_name", out.FileName)("mime", out.Mime)("bytes", out.Bytes)("copies", out.Copies)(
             "options", out.Options)("status", out.Status)("created_at", out.CreatedAt)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, PrintJobsReply& out) {
  return KeyReader{v}("jobs", out.Jobs)("server_time", out.ServerTime).err;
}

::tarnel::Error FromJson(const json::Value& v, OutputFile& out) {
  return KeyReader{v}("uuid", out.UUID)("folder", out.Folder)("file_name", out.FileName)("mime", out.Mime)(
             "bytes", out.Bytes)("status", out.Status)("created_at", out.CreatedAt)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, OutputFilesReply& out) {
  return KeyReader{v}("files", out.Files)("server_time", out.ServerTime).err;
}

json::Ordered ToJson(const OutputFolderInput& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", r.Name);
  json::Put(o, "path", r.Path);
  // Put writes name and path even when empty, PutOmitEmpty drops the key. With an empty pattern
  // and "rename" the body has name, path and on_exists.
  json::PutOmitEmpty(o, "pattern", r.Pattern);
  json::PutOmitEmpty(o, "on_exists", r.OnExists);
  return o;
}

json::Ordered ToJson(const OutputFolderPatch& r) {
  json::Ordered o = json::Ordered::object();
  // These are optionals: an absent one writes no key, and the folder keeps its present value.
  json::PutOmitEmpty(o, "name", r.Name);
  json::PutOmitEmpty(o, "pattern", r.Pattern);
  json::PutOmitEmpty(o, "on_exists", r.OnExists);
  json::PutOmitEmpty(o, "is_active", r.IsActive);
  return o;
}

Result<PrintJobsReply> PendingPrintJobs(const Context& ctx, const Client& c) {
  auto rep = c.doRequest(ctx, {.Method = "GET", .Path = "print-jobs/pending", .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  // The whole body is the reply object here, whereas single items come wrapped under a key and go
  // through decodeUnder.
  return decodeAs<PrintJobsReply>(*rep);
}

::tarnel::Error DownloadPrintJob(const Context& ctx, const Client& c, std::string_view uuid,
                                 const Sink& sink) {
  // The bytes go to the sink, so only the error is left to return. escapePath keeps the uuid
  // within one path segment, so a slash in it cannot change the route.
  return detail::noResult(c.doRequest(ctx, {.Method = "GET",
                                            .Path = "print-jobs/" + escapePath(uuid) + "/file",
                                            .Flags = kAuthIdempotent,
                                            .Sink = sink}));
}

Result<PrintJob> ReportPrintJob(const Context& ctx, const Client& c, std::string_view uuid,
                                std::string_view status, std::string_view error_text) {
  // The map owns copies of the views and orders its keys, so a failure is sent as "error" and then
  // "status". Without a reason the "error" key is absent, not empty.
  std::map<std::string, std::string> body{{"status", std::string(status)}};
  if (!error_text.empty()) body["error"] = std::string(error_text);
  // Although a POST, it is marked idempotent: it sets a named job to a given status, so sending it
  // again repeats the same statement.
  auto rep = c.doRequest(ctx, {.Method = "POST",
                               .Path = "print-jobs/" + escapePath(uuid) + "/status",
                               .Body = jsonBody(body),
                               .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return detail::decodeUnder<PrintJob>(*rep, "job");
}

Result<OutputFolder> CreateOutputFolder(const Context& ctx, const Client& c, std::string_view name,
                                        std::string_view path, std::string_view pattern,
                                        std::string_view on_exists) {
  // Filled by position in the order name, path, pattern, on_exists. All four are strings, so a
  // swap would compile unnoticed.
  OutputFolderInput in{std::string(name), std::string(path), std::string(pattern), std::string(on_exists)};
  // Creation is the exception to the idempotent calls: repeating it after the Tarnel has answered
  // could make a second folder, so only transport errors are retried.
  auto rep = c.doRequest(
      ctx, {.Method = "POST", .Path = "output-folders", .Body = jsonBody(in), .Flags = kAuthRetryTransport});
  if (!rep) return Fail(rep.error());
  return detail::decodeUnder<OutputFolder>(*rep, "folder");
}

Result<OutputFolder> UpdateOutputFolder(const Context& ctx, const Client& c, std::string_view uuid,
                                        const OutputFolderPatch& patch) {
  // The patch holds final values and not differences, so repeating the PUT gives the same folder.
  auto rep = c.doRequest(ctx, {.Method = "PUT",
                               .Path = "output-folders/" + escapePath(uuid),
                               .Body = jsonBody(patch),
                               .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return detail::decodeUnder<OutputFolder>(*rep, "folder");
}

::tarnel::Error DeleteOutputFolder(const Context& ctx, const Client& c, std::string_view uuid) {
  return detail::noResult(c.doRequest(
      ctx, {.Method = "DELETE", .Path = "output-folders/" + escapePath(uuid), .Flags = kAuthIdempotent}));
}

Result<OutputFilesReply> PendingOutputFiles(const Context& ctx, const Client& c) {
  auto rep = c.doRequest(ctx, {.Method = "GET", .Path = "output-files/pending", .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<OutputFilesReply>(*rep);
}

::tarnel::Error DownloadOutputFile(const Context& ctx, const Client& c, std::string_view uuid,
                                   const Sink& sink) {
  return detail::noResult(c.doRequest(ctx, {.Method = "GET",
                                            .Path = "output-files/" + escapePath(uuid) + "/file",
                                            .Flags = kAuthIdempotent,
                                            .Sink = sink}));
}

::tarnel::Error ReportOutputFile(const Context& ctx, const Client& c, std::string_view uuid,
                                 std::string_view status, std::string_view written_path,
                                 std::string_view error_text) {
  // The texts, not the status, decide which keys are added: "written" with a path and no error
  // text sends "status" and "written_path" only. The status is not checked against them, so the
  // caller must pass a matching set.
  std::map<std::string, std::string> body{{"status", std::string(status)}};
  if (!written_path.empty()) body["written_path"] = std::string(written_path);
  if (!error_text.empty()) body["error"] = std::string(error_text);
  // Unlike ReportPrintJob, this does not decode the reply; the caller learns only whether the
  // report failed.
  return detail::noResult(c.doRequest(ctx, {.Method = "POST",
                                            .Path = "output-files/" + escapePath(uuid) + "/status",
                                            .Body = jsonBody(body),
                                            .Flags = kAuthIdempotent}));
}

}  // namespace tarnel::api
