#include "internal/api/endpoints_data.hpp"

#include <algorithm>
#include <cstddef>

#include "internal/api/endpoints_json.hpp"

namespace tarnel::api {

using detail::KeyReader;
using detail::noResult;

json::Ordered ToJson(const DataTable& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", r.Name);
  json::Put(o, "columns", r.Columns);
  return o;
}

json::Ordered ToJson(const DataAllowRule& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "method", r.Method);
  json::Put(o, "pattern", r.Pattern);
  return o;
}

json::Ordered ToJson(const DataConnectionInput& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", r.Name);
  json::Put(o, "kind", r.Kind);
  json::PutOmitEmpty(o, "summary", r.Summary);
  json::Put(o, "tables", r.Tables);
  json::PutOmitEmpty(o, "state", r.State);
  json::PutOmitEmpty(o, "error", r.Error);
  json::PutOmitEmpty(o, "warnings", r.Warnings);
  json::PutOmitEmpty(o, "schema", r.Schema);
  json::PutOmitEmpty(o, "base_url", r.BaseURL);
  json::PutOmitEmpty(o, "allow", r.Allow);
  return o;
}

::tarnel::Error FromJson(const json::Value& v, DataHTTPColumn& out) {
  return KeyReader{v}("field", out.Field)("as", out.As).err;
}

::tarnel::Error FromJson(const json::Value& v, DataRunHTTP& out) {
  return KeyReader{v}("method", out.Method)("path", out.Path)("root", out.Root)("columns", out.Columns)(
             "ids", out.IDs)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, DataRun& out) {
  return KeyReader{v}("uuid", out.UUID)("query", out.Query)("connection", out.Connection)("sql", out.SQL)(
             "params", out.Params)("max_rows", out.MaxRows)("timeout_seconds", out.TimeoutSeconds)(
             "only_if_changed", out.OnlyIfChanged)("last_fingerprint", out.LastFingerprint)(
             "status", out.Status)("created_at", out.CreatedAt)("http", out.HTTP)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, DataRunsReply& out) {
  return KeyReader{v}("runs", out.Runs)("server_time", out.ServerTime).err;
}

::tarnel::Error FromJson(const json::Value& v, DataWrite& out) {
  return KeyReader{v}("uuid", out.UUID)("statement", out.Statement)("connection", out.Connection)(
             "kind", out.Kind)("sql", out.SQL)("file_table", out.FileTable)("key_column", out.KeyColumn)(
             "columns", out.Columns)("params", out.Params)("max_affected", out.MaxAffected)(
             "timeout_seconds", out.TimeoutSeconds)("status", out.Status)("created_at", out.CreatedAt)
      .err;
}

::tarnel::Error FromJson(const json::Value& v, DataWritesReply& out) {
  return KeyReader{v}("writes", out.Writes)("server_time", out.ServerTime).err;
}

Result<DataConnectionInfo> RegisterDataConnection(const Context& ctx, const Client& c,
                                                  const DataConnectionInput& in) {
  auto rep = c.doRequest(
      ctx,
      {.Method = "POST", .Path = "data-connections", .Body = jsonBody(in), .Flags = kAuthRetryTransport});
  if (!rep) return Fail(rep.error());
  return detail::decodeUnder<DataConnectionInfo>(*rep, "connection");
}

::tarnel::Error DeleteDataConnection(const Context& ctx, const Client& c, std::string_view uuid) {
  return noResult(c.doRequest(
      ctx, {.Method = "DELETE", .Path = "data-connections/" + escapePath(uuid), .Flags = kAuthIdempotent}));
}

Result<DataRunsReply> PendingDataRuns(const Context& ctx, const Client& c) {
  auto rep = c.doRequest(ctx, {.Method = "GET", .Path = "data-runs/pending", .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<DataRunsReply>(*rep);
}

::tarnel::Error SendDataRows(const Context& ctx, const Client& c, std::string_view uuid,
                             const std::vector<std::string>& columns,
                             const std::vector<std::vector<json::Value>>& rows) {
  json::Ordered body = json::Ordered::object();
  json::Put(body, "columns", columns);
  json::Put(body, "rows", rows);
  return noResult(c.doRequest(ctx, {.Method = "POST",
                                    .Path = "data-runs/" + escapePath(uuid) + "/rows",
                                    .Body = jsonBody(std::move(body)),
                                    .Flags = kAuthRetryTransport}));
}

::tarnel::Error SendDataRowsEncoded(const Context& ctx, const Client& c, std::string_view uuid,
                                    std::string body) {
  return noResult(c.doRequest(ctx, {.Method = "POST",
                                    .Path = "data-runs/" + escapePath(uuid) + "/rows",
                                    .Body = bytesBody(std::move(body), "application/json"),
                                    .Flags = kAuthRetryTransport}));
}

::tarnel::Error SendDataRowBatches(const Context& ctx, const Client& c, std::string_view uuid,
                                   const std::vector<std::string>& columns,
                                   const std::vector<std::vector<json::Value>>& rows) {
  if (rows.empty()) return SendDataRows(ctx, c, uuid, columns, rows);
  for (size_t start = 0; start < rows.size(); start += kDataRowBatch) {
    size_t end = std::min(rows.size(), start + kDataRowBatch);
    std::vector<std::vector<json::Value>> batch(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                                rows.begin() + static_cast<std::ptrdiff_t>(end));
    if (::tarnel::Error e = SendDataRows(ctx, c, uuid, columns, batch)) return e;
  }
  return {};
}

::tarnel::Error ReportDataRun(const Context& ctx, const Client& c, std::string_view uuid,
                              std::string_view status, std::string_view error_text,
                              std::string_view fingerprint, bool unchanged) {
  json::Ordered body = json::Ordered::object();
  if (!error_text.empty()) json::Put(body, "error", error_text);
  if (!fingerprint.empty()) json::Put(body, "fingerprint", fingerprint);
  json::Put(body, "status", status);
  json::Put(body, "unchanged", unchanged);
  return noResult(c.doRequest(ctx, {.Method = "POST",
                                    .Path = "data-runs/" + escapePath(uuid) + "/status",
                                    .Body = jsonBody(std::move(body)),
                                    .Flags = kAuthIdempotent}));
}

Result<DataWritesReply> PendingDataWrites(const Context& ctx, const Client& c) {
  auto rep = c.doRequest(ctx, {.Method = "GET", .Path = "data-writes/pending", .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<DataWritesReply>(*rep);
}

::tarnel::Error ReportDataWrite(const Context& ctx, const Client& c, std::string_view uuid,
                                std::string_view status, int64_t affected, std::string_view error_text) {
  json::Ordered body = json::Ordered::object();
  json::Put(body, "affected", affected);
  if (!error_text.empty()) json::Put(body, "error", error_text);
  json::Put(body, "status", status);
  return noResult(c.doRequest(ctx, {.Method = "POST",
                                    .Path = "data-writes/" + escapePath(uuid) + "/status",
                                    .Body = jsonBody(std::move(body)),
                                    .Flags = kAuthIdempotent}));
}

}  // namespace tarnel::api
