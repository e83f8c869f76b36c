// Endpoints of the data connections subsystem: registering this computer's
// data connections with the Tarnel, answering its read queries (data runs:
// reported "running", rows in batches, then "done" or "error") and its
// limited writes (data writes).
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
#include "internal/base/json.hpp"

namespace tarnel::api {

struct DataTable {
  std::string Name{};
  std::vector<std::string> Columns{};
};

struct DataAllowRule {
  std::string Method{};
  std::string Pattern{};
};

// What the agent registers for one local connection.
struct DataConnectionInput {
  std::string Name{};
  std::string Kind{};                   // "file", "mysql", "postgres", "sqlserver" or "api"
  std::string Summary{};                // omitted when empty
  std::vector<std::string> Tables{};    // always sent ([] when none)
  std::string State{};                  // omitted when empty
  std::string Error{};                  // omitted when empty
  std::vector<std::string> Warnings{};  // omitted when empty
  std::vector<DataTable> Schema{};      // omitted when empty
  std::string BaseURL{};                // omitted when empty
  std::vector<DataAllowRule> Allow{};   // omitted when empty
};

struct DataHTTPColumn {
  std::string Field{};
  std::string As{};
};

// The request an HTTP API connection makes in place of SQL.
struct DataRunHTTP {
  std::string Method{};
  std::string Path{};
  std::string Root{};  // dotted path of the list of items in the JSON reply
  std::vector<DataHTTPColumn> Columns{};
  std::vector<std::string> IDs{};  // one request per id
};

// A read query the Tarnel wants answered.
struct DataRun {
  std::string UUID{};
  std::string Query{};
  std::string Connection{};  // the local connection's name
  std::string SQL{};
  std::map<std::string, json::Value> Params{};
  int64_t MaxRows = 0;
  int64_t TimeoutSeconds = 0;
  bool OnlyIfChanged = false;
  std::optional<std::string> LastFingerprint{};
  std::string Status{};
  SysTime CreatedAt{};
  std::optional<DataRunHTTP> HTTP{};  // absent: an SQL or file run
};

struct DataRunsReply {
  std::vector<DataRun> Runs{};
  SysTime ServerTime{};
};

// A write the Tarnel wants made.
struct DataWrite {
  std::string UUID{};
  std::string Statement{};
  std::string Connection{};
  std::string Kind{};  // "file_append", "file_update"; any other kind is an SQL write
  std::optional<std::string> SQL{};
  std::optional<std::string> FileTable{};
  std::optional<std::string> KeyColumn{};
  std::vector<std::map<std::string, json::Value>> Columns{};
  std::map<std::string, json::Value> Params{};
  int64_t MaxAffected = 0;
  int64_t TimeoutSeconds = 0;
  std::string Status{};
  SysTime CreatedAt{};
};

struct DataWritesReply {
  std::vector<DataWrite> Writes{};
  SysTime ServerTime{};
};

json::Ordered ToJson(const DataTable& r);
json::Ordered ToJson(const DataAllowRule& r);
json::Ordered ToJson(const DataConnectionInput& r);
::tarnel::Error FromJson(const json::Value& v, DataHTTPColumn& out);
::tarnel::Error FromJson(const json::Value& v, DataRunHTTP& out);
::tarnel::Error FromJson(const json::Value& v, DataRun& out);
::tarnel::Error FromJson(const json::Value& v, DataRunsReply& out);
::tarnel::Error FromJson(const json::Value& v, DataWrite& out);
::tarnel::Error FromJson(const json::Value& v, DataWritesReply& out);

// POST data-connections, retried on transport errors only.
Result<DataConnectionInfo> RegisterDataConnection(const Context& ctx, const Client& c,
                                                  const DataConnectionInput& in);
// DELETE data-connections/{uuid}, under the Tarnel's uuid of the connection.
::tarnel::Error DeleteDataConnection(const Context& ctx, const Client& c, std::string_view uuid);

// GET data-runs/pending.
Result<DataRunsReply> PendingDataRuns(const Context& ctx, const Client& c);
// POST data-runs/{uuid}/rows: one batch. Retried only when no reply came back,
// so a batch the Tarnel answered is never sent twice.
::tarnel::Error SendDataRows(const Context& ctx, const Client& c, std::string_view uuid,
                             const std::vector<std::string>& columns,
                             const std::vector<std::vector<json::Value>>& rows);
// SendDataRows of a body its caller encoded already, in the same form
// ({"columns": [...], "rows": [...]}), so that a large batch is written once
// instead of passing through a JSON tree.
::tarnel::Error SendDataRowsEncoded(const Context& ctx, const Client& c, std::string_view uuid,
                                    std::string body);
// The most rows one batch of a run carries.
inline constexpr size_t kDataRowBatch = 1000;
// A run's rows in order, in batches of at most kDataRowBatch; a run without
// rows sends one batch with the column names and no rows. The first failed
// batch ends the sending.
::tarnel::Error SendDataRowBatches(const Context& ctx, const Client& c, std::string_view uuid,
                                   const std::vector<std::string>& columns,
                                   const std::vector<std::vector<json::Value>>& rows);
// POST data-runs/{uuid}/status.
::tarnel::Error ReportDataRun(const Context& ctx, const Client& c, std::string_view uuid,
                              std::string_view status, std::string_view error_text,
                              std::string_view fingerprint, bool unchanged);

// GET data-writes/pending.
Result<DataWritesReply> PendingDataWrites(const Context& ctx, const Client& c);
// POST data-writes/{uuid}/status.
::tarnel::Error ReportDataWrite(const Context& ctx, const Client& c, std::string_view uuid,
                                std::string_view status, int64_t affected, std::string_view error_text);

}  // namespace tarnel::api
