// The stand-in Tarnel's state for the feature endpoints: print jobs and output
// files with their bytes, driver packages, install orders, the office's
// printers, what the fleet, findings, fixes, queues and operations reported,
// panel exchanges with their answers, data connections, data runs with the
// rows they received, and data writes. Records are kept as the Tarnel's JSON.
// Every member is read and changed under the Tarnel's state().mu.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {

struct Features {
  std::vector<nlohmann::json> print_jobs;                // PrintJob records, in arrival order
  std::map<std::string, std::string> print_bytes;        // by job uuid
  std::vector<nlohmann::json> output_files;              // OutputFile records
  std::map<std::string, std::string> output_bytes;       // by file uuid
  std::map<std::string, nlohmann::json> output_reports;  // the last status report by file uuid

  std::map<int64_t, std::string> drivers;          // package bytes by driver id
  std::map<std::string, nlohmann::json> installs;  // InstallOrder by uuid
  nlohmann::json office_site = nullptr;
  std::vector<nlohmann::json> office_printers;  // OfficePrinter records
  std::string install_via = "window";           // the "via" of RequestInstall's reply
  std::vector<nlohmann::json> print_log;        // entries, in arrival order

  std::map<std::string, nlohmann::json> found;     // Found records by host
  std::vector<nlohmann::json> readings;            // in arrival order
  std::map<std::string, nlohmann::json> findings;  // the last record by key, with "uuid" and "state"
  std::vector<nlohmann::json> finding_batches;     // each request's list of findings, whatever its reply
  std::vector<int> finding_replies;                // statuses for the next requests, in order (then 200)
  std::map<std::string, nlohmann::json> fixes;     // FixOrderStatus by uuid, with "type" and "queue"
  std::string fix_via = "session";                 // the "via" of RequestFix's reply
  // The statuses the service's fixes go through, one per status call; the
  // last one stays ("pending" for ever when empty).
  std::vector<std::string> fix_statuses;
  nlohmann::json queues = nullptr;                   // the last queues report
  std::map<std::string, nlohmann::json> operations;  // the last answer by operation uuid

  std::vector<nlohmann::json> panel_pending;        // PanelExchange records not yet answered
  std::map<int64_t, nlohmann::json> panel_answers;  // by exchange id
  int64_t next_exchange = 1;

  std::map<std::string, nlohmann::json> data_connections;  // DataConnectionInfo by uuid
  std::vector<nlohmann::json> data_runs;  // DataRun records, each with "columns", "rows", "batches" received
  std::vector<nlohmann::json> data_writes;  // DataWrite records, with "affected" and "error" reported
};

// The feature state of t, made on first use; the caller holds t.state().mu.
Features& FeaturesOf(Tarnel& t);

// Conveniences for tests, each taking the lock. Missing "uuid", "status" and
// "created_at" are filled in ("pending", now); the uuid is returned.
std::string AddPrintJob(Tarnel& t, nlohmann::json job, std::string bytes);
std::optional<nlohmann::json> PrintJob(Tarnel& t, const std::string& uuid);
std::string AddOutputFile(Tarnel& t, nlohmann::json file, std::string bytes);
std::optional<nlohmann::json> OutputFile(Tarnel& t, const std::string& uuid);
void AddDriver(Tarnel& t, int64_t id, std::string bytes);
void SetOfficePrinters(Tarnel& t, nlohmann::json site, std::vector<nlohmann::json> printers);
std::optional<nlohmann::json> InstallOrder(Tarnel& t, const std::string& uuid);
// Adds an exchange (its "id" given by the stand-in) and returns the id.
int64_t AddPanelExchange(Tarnel& t, nlohmann::json exchange);
std::optional<nlohmann::json> PanelAnswer(Tarnel& t, int64_t id);
std::string AddDataRun(Tarnel& t, nlohmann::json run);
std::optional<nlohmann::json> DataRun(Tarnel& t, const std::string& uuid);
std::string AddDataWrite(Tarnel& t, nlohmann::json write);
std::optional<nlohmann::json> DataWrite(Tarnel& t, const std::string& uuid);
// The statuses of the next findings requests, one per request (200 takes the
// batch, 401 refuses the token, others fail it); later requests get 200.
void ScriptFindings(Tarnel& t, std::vector<int> statuses);
std::vector<nlohmann::json> FindingBatches(Tarnel& t);
// The whole feature state as JSON (GET /_stub/features serves it).
nlohmann::json FeaturesJson(Tarnel& t);

}  // namespace tarnel::stub
