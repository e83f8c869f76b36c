#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/fields.hpp"

#include <memory>

namespace tarnel::stub {
namespace {

using json = nlohmann::json;

// Copies while the caller still holds the lock, since a pointer into a record vector goes stale
// when a later push_back reallocates. Null becomes nullopt.
std::optional<json> copyOf(const json* rec) {
  if (!rec) return std::nullopt;
  return *rec;
}

// Anything but an object is replaced by an empty one. A field that is present is kept whatever its
// value, so a uuid given by the test must be a string for the callers that read it back.
void fill(json& rec) {
  if (!rec.is_object()) rec = json::object();
  if (!rec.contains("uuid")) rec["uuid"] = Tarnel::newUUID();
  if (!rec.contains("status")) rec["status"] = "pending";
  if (!rec.contains("created_at")) rec["created_at"] = Tarnel::now();
}

// JSON object keys are strings, so a numeric id such as 7 becomes "7". The branch is chosen at
// compile time because to_string does not accept a string key.
template <typename K>
json mapJson(const std::map<K, json>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<K, std::string>) {
      o[k] = v;
    } else {
      o[std::to_string(k)] = v;
    }
  }
  return o;
}

}  // namespace

Features& FeaturesOf(Tarnel& t) {
  auto& f = t.state().features;
  // The check and the creation are separate steps; the lock held by the caller keeps two threads
  // from each making a state.
  if (!f) f = std::make_shared<Features>();
  return *f;
}

std::string AddPrintJob(Tarnel& t, json job, std::string bytes) {
  fill(job);
  // Read before bytes is moved below. A size given by the test wins, even if it differs from the
  // real length.
  if (!job.contains("bytes")) job["bytes"] = bytes.size();
  if (!job.contains("copies")) job["copies"] = 1;
  if (!job.contains("options")) job["options"] = json::object();
  // Copied out first, because job is moved into the list while the uuid is still needed as key and
  // return value.
  std::string uuid = job["uuid"].get<std::string>();
  std::lock_guard lock(t.state().mu);
  Features& f = FeaturesOf(t);
  f.print_jobs.push_back(std::move(job));
  // Adding the same uuid again appends a second record but replaces the bytes.
  f.print_bytes[uuid] = std::move(bytes);
  return uuid;
}

std::optional<json> PrintJob(Tarnel& t, const std::string& uuid) {
  std::lock_guard lock(t.state().mu);
  return copyOf(ByUUID(FeaturesOf(t).print_jobs, uuid));
}

std::string AddOutputFile(Tarnel& t, json file, std::string bytes) {
  fill(file);
  if (!file.contains("bytes")) file["bytes"] = bytes.size();
  std::string uuid = file["uuid"].get<std::string>();
  std::lock_guard lock(t.state().mu);
  Features& f = FeaturesOf(t);
  f.output_files.push_back(std::move(file));
  f.output_bytes[uuid] = std::move(bytes);
  return uuid;
}

std::optional<json> OutputFile(Tarnel& t, const std::string& uuid) {
  std::lock_guard lock(t.state().mu);
  return copyOf(ByUUID(FeaturesOf(t).output_files, uuid));
}

void AddDriver(Tarnel& t, int64_t id, std::string bytes) {
  std::lock_guard lock(t.state().mu);
  // A second package for the same id replaces the first.
  FeaturesOf(t).drivers[id] = std::move(bytes);
}

void SetOfficePrinters(Tarnel& t, json site, std::vector<json> printers) {
  std::lock_guard lock(t.state().mu);
  Features& f = FeaturesOf(t);
  // Site and printers change under one lock, so a reader never sees the new site with the old
  // printers.
  f.office_site = std::move(site);
  f.office_printers = std::move(printers);
}

std::optional<json> InstallOrder(Tarnel& t, const std::string& uuid) {
  std::lock_guard lock(t.state().mu);
  Features& f = FeaturesOf(t);
  auto it = f.installs.find(uuid);
  if (it == f.installs.end()) return std::nullopt;
  return it->second;
}

int64_t AddPanelExchange(Tarnel& t, json exchange) {
  // Setting "id" by key throws on an array or a plain value, so those become an empty object
  // first.
  if (!exchange.is_object()) exchange = json::object();
  std::lock_guard lock(t.state().mu);
  Features& f = FeaturesOf(t);
  int64_t id = f.next_exchange++;
  // Overwrites an id given by the test. Ids run 1, 2, 3 in the order of the calls, which keeps
  // them unique as keys of the answers.
  exchange["id"] = id;
  f.panel_pending.push_back(std::move(exchange));
  return id;
}

std::optional<json> PanelAnswer(Tarnel& t, int64_t id) {
  std::lock_guard lock(t.state().mu);
  Features& f = FeaturesOf(t);
  auto it = f.panel_answers.find(id);
  // nullopt means that no answer has been recorded for this id so far.
  if (it == f.panel_answers.end()) return std::nullopt;
  return it->second;
}

std::string AddDataRun(Tarnel& t, json run) {
  fill(run);
  std::string uuid = run["uuid"].get<std::string>();
  std::lock_guard lock(t.state().mu);
  FeaturesOf(t).data_runs.push_back(std::move(run));
  return uuid;
}

std::optional<json> DataRun(Tarnel& t, const std::string& uuid) {
  std::lock_guard lock(t.state().mu);
  return copyOf(ByUUID(FeaturesOf(t).data_runs, uuid));
}

std::string AddDataWrite(Tarnel& t, json write) {
  fill(write);
  std::string uuid = write["uuid"].get<std::string>();
  std::lock_guard lock(t.state().mu);
  FeaturesOf(t).data_writes.push_back(std::move(write));
  return uuid;
}

std::optional<json> DataWrite(Tarnel& t, const std::string& uuid) {
  std::lock_guard lock(t.state().mu);
  return copyOf(ByUUID(FeaturesOf(t).data_writes, uuid));
}

void ScriptFindings(Tarnel& t, std::vector<int> statuses) {
  std::lock_guard lock(t.state().mu);
  // Replaces the whole script, including statuses not yet used from an earlier call.
  FeaturesOf(t).finding_replies = std::move(statuses);
}

std::vector<json> FindingBatches(Tarnel& t) {
  std::lock_guard lock(t.state().mu);
  return FeaturesOf(t).finding_batches;
}

json FeaturesJson(Tarnel& t) {
  std::lock_guard lock(t.state().mu);
  const Features& f = FeaturesOf(t);
  // Built under a single lock, so the lists and maps belong to the same moment. The raw bytes of
  // jobs, files and drivers are left out, as are the scripted finding replies.
  return {{"print_jobs", f.print_jobs},
          {"output_files", f.output_files},
          {"output_reports", mapJson(f.output_reports)},
          {"installs", mapJson(f.installs)},
          {"office", {{"site", f.office_site}, {"printers", f.office_printers}}},
          {"print_log", f.print_log},
          {"found", mapJson(f.found)},
          {"readings", f.readings},
          {"findings", mapJson(f.findings)},
          {"finding_batches", f.finding_batches},
          {"fixes", mapJson(f.fixes)},
          {"queues", f.queues},
          {"operations", mapJson(f.operations)},
          {"panel_pending", f.panel_pending},
          {"panel_answers", mapJson(f.panel_answers)},
          {"data_connections", mapJson(f.data_connections)},
          {"data_runs", f.data_runs},
          {"data_writes", f.data_writes}};
}

}  // namespace tarnel::stub
