// data-connections: registration (by name: a second registration updates the
// same connection) and removal; data-runs and data-writes: pending work, the
// rows a run sends and the status reports. A run that is not "running"
// refuses rows; a run reported "cancelled" by a test answers its reports 404.
// /_stub/data-runs and /_stub/data-writes add work for the program's users.
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/fields.hpp"

namespace tarnel::stub {
namespace {

using json = nlohmann::json;

// The record as the Tarnel sends it: without what the stand-in keeps beside it.
json published(const json& rec, std::initializer_list<const char*> own) {
  // Works on a copy, so the kept record retains these keys for the tests. Erasing a key that is
  // not there does nothing.
  json out = rec;
  for (const char* k : own) out.erase(k);
  return out;
}

// The caller holds state().mu. Reading does not take work off the list: a record is offered again
// at each poll until a report changes its status from "pending".
json pendingOf(const std::vector<json>& list, std::initializer_list<const char*> own) {
  json out = json::array();
  for (const auto& j : list) {
    if (j.value("status", "") == "pending") out.push_back(published(j, own));
  }
  return out;
}

// The rows route writes the first three of these into a run and the status route the others. A new
// key stored by either belongs here too, or it would show in the pending list.
constexpr std::initializer_list<const char*> kRunOwn = {"columns", "rows",        "batches",
                                                        "error",   "fingerprint", "unchanged"};
constexpr std::initializer_list<const char*> kWriteOwn = {"affected", "error"};

}  // namespace

// A run moves through these routes in order: it is listed as pending, reported "running", sent its
// rows in one or more batches, and reported again with its outcome. The lists are shared by the
// handlers, so each one that touches them here first takes state().mu.
void AddDataRoutes(Tarnel& t) {
  Server& s = t.Http();

  s.Handle("POST", "data-connections", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!IsText(in, "name") || !IsText(in, "kind")) {
      return Response::Json(422, {{"message", "name and kind are required."},
                                  {"errors", {{"name", {"The name field is required."}}}}});
    }
    // The lock is held from the search to the store, so two registrations of one name at the same
    // time cannot both make a new uuid.
    std::lock_guard lock(t.state().mu);
    auto& conns = FeaturesOf(t).data_connections;
    std::string uuid;
    // The map is keyed by uuid, so a name is found by going through all the connections.
    for (const auto& [id, c] : conns) {
      if (c.value("name", "") == in["name"].get<std::string>()) uuid = id;
    }
    if (uuid.empty()) uuid = Tarnel::newUUID();
    // The record is built anew, not merged. A second registration that leaves out "tables" or
    // "error" sets them back to an empty list and null.
    json info = {{"uuid", uuid},
                 {"name", in["name"]},
                 {"kind", in["kind"]},
                 {"summary", in.contains("summary") ? in["summary"] : json(nullptr)},
                 {"tables", in.value("tables", json::array())},
                 {"state", in.contains("state") ? in["state"] : json(nullptr)},
                 {"error", in.contains("error") ? in["error"] : json(nullptr)}};
    conns[uuid] = info;
    return Response::Json(200, {{"connection", info}});
  });
  s.Handle("DELETE", "data-connections/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    // erase returns how many entries it removed, so deleting the same connection twice gives 200
    // and then 404.
    if (FeaturesOf(t).data_connections.erase(r.Param("uuid")) == 0) {
      return Response::Json(404, {{"message", "No such data connection."}});
    }
    return Response::Json(200, json::object());
  });

  s.Handle("GET", "data-runs/pending", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    return Response::Json(
        200, {{"runs", pendingOf(FeaturesOf(t).data_runs, kRunOwn)}, {"server_time", Tarnel::now()}});
  });
  s.Handle("POST", "data-runs/{uuid}/rows", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    // A missing key reads as null here, so the one is_array test refuses both a missing field and
    // one of the wrong type.
    if (!in.is_object() || !in.value("columns", json()).is_array() || !in.value("rows", json()).is_array()) {
      return Response::Json(422, {{"message", "columns and rows are required"}});
    }
    std::lock_guard lock(t.state().mu);
    // The pointer leads into the vector itself, so it is good only while the lock is held and
    // nothing is added to the list.
    json* run = ByUUID(FeaturesOf(t).data_runs, r.Param("uuid"));
    // A cancelled run answers like an unknown one. This comes before the "running" test, which
    // would otherwise turn it into a 409, the answer for a run still pending.
    if (run == nullptr || run->value("status", "") == "cancelled") {
      return Response::Json(404, {{"message", "No such data run."}});
    }
    if (run->value("status", "") != "running")
      return Response::Json(409, {{"message", "The run is not running."}});
    (*run)["columns"] = in["columns"];
    // Rows add up over the batches, while columns are those of the latest one. Batches of 2 and
    // then 3 rows leave 5 rows and "batches" as [2, 3].
    if (!run->contains("rows")) (*run)["rows"] = json::array();
    for (const auto& row : in["rows"]) (*run)["rows"].push_back(row);
    if (!run->contains("batches")) (*run)["batches"] = json::array();
    (*run)["batches"].push_back(in["rows"].size());
    return Response::Json(200, json::object());
  });
  s.Handle("POST", "data-runs/{uuid}/status", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!IsText(in, "status")) return Response::Json(422, {{"message", "status is required"}});
    std::lock_guard lock(t.state().mu);
    json* run = ByUUID(FeaturesOf(t).data_runs, r.Param("uuid"));
    // Once a run is cancelled no report can change it here. Otherwise any text is taken as the new
    // status, whatever the old one was.
    if (run == nullptr || run->value("status", "") == "cancelled") {
      return Response::Json(404, {{"message", "No such data run."}});
    }
    (*run)["status"] = in["status"];
    // A key the report leaves out keeps the value of an earlier report.
    for (const char* k : {"error", "fingerprint", "unchanged"}) {
      if (in.contains(k)) (*run)[k] = in[k];
    }
    return Response::Json(200, json::object());
  });

  s.Handle("GET", "data-writes/pending", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    return Response::Json(
        200, {{"writes", pendingOf(FeaturesOf(t).data_writes, kWriteOwn)}, {"server_time", Tarnel::now()}});
  });
  s.Handle("POST", "data-writes/{uuid}/status", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!IsText(in, "status")) return Response::Json(422, {{"message", "status is required"}});
    std::lock_guard lock(t.state().mu);
    json* w = ByUUID(FeaturesOf(t).data_writes, r.Param("uuid"));
    // Unlike a run, a write that is "cancelled" still takes reports.
    if (w == nullptr) return Response::Json(404, {{"message", "No such data write."}});
    (*w)["status"] = in["status"];
    (*w)["affected"] = in.value("affected", json(0));
    // An earlier error stays when the report has none, whereas "affected" goes back to 0 when it
    // is left out.
    if (in.contains("error")) (*w)["error"] = in["error"];
    return Response::Json(200, json::object());
  });

  s.Handle("POST", "/_stub/data-runs", [&t](const Request& r) {
    json in = r.Json();
    if (!in.is_object()) return Response::Json(422, {{"message", "a JSON object is required"}});
    // The value returned by AddDataRun goes straight to DataRun, and the answer is the record
    // found there, not the request's own object.
    return Response::Json(201, *DataRun(t, AddDataRun(t, in)));
  });
  s.Handle("POST", "/_stub/data-writes", [&t](const Request& r) {
    json in = r.Json();
    if (!in.is_object()) return Response::Json(422, {{"message", "a JSON object is required"}});
    return Response::Json(201, *DataWrite(t, AddDataWrite(t, in)));
  });
}

}  // namespace tarnel::stub
