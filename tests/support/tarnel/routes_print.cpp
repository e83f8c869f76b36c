// print-jobs and output-files: pending work, its bytes, its status reports;
// output-folders: create, change, delete, with the published list following.
// /_stub/print-jobs and /_stub/output-files add work for the program's users
// ({"job": {...}, "content": text} and {"file": {...}, "content": text}).
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/fields.hpp"

namespace tarnel::stub {
namespace {

using json = nlohmann::json;

// Picks the records whose status is exactly "pending", in list order. A status report with another
// value is what takes a job or file out of this list. The caller must hold the state's lock.
json pendingOf(const std::vector<json>& list) {
  json out = json::array();
  for (const auto& j : list) {
    if (j.value("status", "") == "pending") out.push_back(j);
  }
  return out;
}

// Returns a reference into the published state, so what callers add or erase is published
// directly. A missing or non-array entry becomes an empty list first, which lets callers take it
// as an array unchecked. The caller must hold st.mu, as even a lookup may write here.
json& outputs(State& st) {
  auto& f = st.published["outputs"];
  if (!f.is_array()) f = json::array();
  return f;
}

// Gives "" for a body that is no object and for a status that is missing or no text. Callers turn
// all of these, and an empty status, into 422.
std::string statusOf(const json& in) {
  return in.is_object() && in.contains("status") && in["status"].is_string() ? in["status"].get<std::string>()
                                                                             : "";
}

}  // namespace

void AddPrintRoutes(Tarnel& t) {
  Server& s = t.Http();

  s.Handle("GET", "print-jobs/pending", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    return Response::Json(200,
                          {{"jobs", pendingOf(FeaturesOf(t).print_jobs)}, {"server_time", Tarnel::now()}});
  });
  s.Handle("GET", "print-jobs/{uuid}/file", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    // The bytes are kept apart from the job records under the same uuid, so they can be fetched
    // whatever the job's status is, and more than once.
    auto it = f.print_bytes.find(r.Param("uuid"));
    if (it == f.print_bytes.end()) return Response::Json(404, {{"message", "No such print job."}});
    return Response::Text(200, it->second, "application/octet-stream");
  });
  s.Handle("POST", "print-jobs/{uuid}/status", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    std::string status = statusOf(in);
    if (status.empty()) return Response::Json(422, {{"message", "status is required"}});
    std::lock_guard lock(t.state().mu);
    // A pointer into the stored list, valid while the lock is held; the changes below go straight
    // into the record.
    json* job = ByUUID(FeaturesOf(t).print_jobs, r.Param("uuid"));
    if (job == nullptr) return Response::Json(404, {{"message", "No such print job."}});
    (*job)["status"] = status;
    // A report without an error removes the old one, so a job that went from "failed" with an
    // error to "done" doesn't keep it.
    if (in.contains("error")) {
      (*job)["error"] = in["error"];
    } else {
      job->erase("error");
    }
    return Response::Json(200, {{"job", *job}});
  });

  s.Handle("POST", "output-folders", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    // The null default makes a missing name or path fail the text test just as a number would, so
    // both give 422.
    if (!in.is_object() || !in.value("name", json()).is_string() || !in.value("path", json()).is_string()) {
      return Response::Json(422, {{"message", "name and path are required."},
                                  {"errors", {{"path", {"The path field is required."}}}}});
    }
    // Only name and path are required. The pattern falls back to the literal text "{name}" and
    // on_exists to "rename". A new folder is active whatever the request says.
    json f = {{"uuid", Tarnel::newUUID()},
              {"name", in["name"]},
              {"path", in["path"]},
              {"pattern", in.value("pattern", "{name}")},
              {"on_exists", in.value("on_exists", "rename")},
              {"is_active", true}};
    std::lock_guard lock(t.state().mu);
    outputs(t.state()).push_back(f);
    // The folder list is part of the published data, so create, change and delete each raise the
    // version under the lock that covers the edit.
    ++t.state().version;
    return Response::Json(201, {{"folder", f}});
  });
  s.Handle("PUT", "output-folders/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json patch = r.Json();
    if (!patch.is_object()) return Response::Json(422, {{"message", "The change is not a JSON object."}});
    std::lock_guard lock(t.state().mu);
    // ByUUID takes the plain array inside the JSON value. get_ref throws on any other type, which
    // outputs() rules out by making the entry an array.
    json* f = ByUUID(outputs(t.state()).get_ref<json::array_t&>(), r.Param("uuid"));
    if (f == nullptr) return Response::Json(404, {{"message", "No such output folder."}});
    // Only these keys can change. A uuid or path in the request is ignored without an error, and
    // keys left out keep their value.
    for (const char* k : {"name", "pattern", "on_exists", "is_active"}) {
      if (patch.contains(k)) (*f)[k] = patch[k];
    }
    // Raised for each accepted request, even one that held none of the keys above.
    ++t.state().version;
    return Response::Json(200, {{"folder", *f}});
  });
  s.Handle("DELETE", "output-folders/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    auto& list = outputs(t.state());
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->value("uuid", "") == r.Param("uuid")) {
        // The iterator is invalid after the erase, so the handler returns instead of going on with
        // the loop.
        list.erase(it);
        ++t.state().version;
        return Response::Json(200, json::object());
      }
    }
    return Response::Json(404, {{"message", "No such output folder."}});
  });

  s.Handle("GET", "output-files/pending", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    // server_time is read under the same lock as the list.
    return Response::Json(200,
                          {{"files", pendingOf(FeaturesOf(t).output_files)}, {"server_time", Tarnel::now()}});
  });
  s.Handle("GET", "output-files/{uuid}/file", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    // As with print jobs, the bytes have their own map and the file's status plays no part.
    auto it = f.output_bytes.find(r.Param("uuid"));
    if (it == f.output_bytes.end()) return Response::Json(404, {{"message", "No such output file."}});
    return Response::Text(200, it->second, "application/octet-stream");
  });
  s.Handle("POST", "output-files/{uuid}/status", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    std::string status = statusOf(in);
    if (status.empty()) return Response::Json(422, {{"message", "status is required"}});
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    json* file = ByUUID(f.output_files, r.Param("uuid"));
    if (file == nullptr) return Response::Json(404, {{"message", "No such output file."}});
    (*file)["status"] = status;
    // The file record takes just the status. The full report, with whatever else it holds, is kept
    // here by uuid, and a later one replaces it.
    f.output_reports[r.Param("uuid")] = in;
    return Response::Json(200, json::object());
  });

  s.Handle("GET", "/_stub/features", [&t](const Request&) { return Response::Json(200, FeaturesJson(t)); });
  s.Handle("POST", "/_stub/print-jobs", [&t](const Request& r) {
    json in = r.Json();
    if (!in.is_object()) return Response::Json(422, {{"message", "a JSON object is required"}});
    // A missing "job" becomes an empty object and missing content an empty text, so {} is a valid
    // request.
    std::string uuid = AddPrintJob(t, in.value("job", json::object()), in.value("content", ""));
    return Response::Json(201, *PrintJob(t, uuid));
  });
  s.Handle("POST", "/_stub/output-files", [&t](const Request& r) {
    json in = r.Json();
    if (!in.is_object()) return Response::Json(422, {{"message", "a JSON object is required"}});
    std::string uuid = AddOutputFile(t, in.value("file", json::object()), in.value("content", ""));
    // The reply is the stored record, looked up again by its uuid, not the request's own "file"
    // object.
    return Response::Json(201, *OutputFile(t, uuid));
  });
}

}  // namespace tarnel::stub
