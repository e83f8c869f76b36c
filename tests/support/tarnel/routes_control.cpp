// /_stub/...: a look at what arrived and a few changes of state, for the
// users of the tarnel-stub program.
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {
namespace {

// The headers become an object, so of two headers with the same name only the later value shows.
nlohmann::json describe(const Request& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : r.Headers) headers[k] = v;
  nlohmann::json j = {
      {"method", r.Method}, {"target", r.Target}, {"headers", headers}, {"body_size", r.BodySize}};
  if (r.Chunked) j["chunked"] = true;
  if (r.Parts.empty()) {
    // An empty body gets no "body" key, and one over 65536 bytes is shown by its body_size alone.
    if (r.BodySize > 0 && r.BodySize <= 65536) j["body"] = r.Body;
  } else {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& p : r.Parts) {
      nlohmann::json pj = {{"name", p.Name}, {"size", p.Size}};
      // A part without a file name is a form field and shows its kept text. A file shows its type
      // and digest instead of its bytes.
      if (p.FileName.empty()) {
        pj["value"] = p.Data;
      } else {
        pj["filename"] = p.FileName;
        pj["content_type"] = p.ContentType;
        pj["sha256"] = p.SHA256;
      }
      parts.push_back(pj);
    }
    j["parts"] = parts;
  }
  return j;
}

}  // namespace

// None of these handlers asks for authorization, so a test can still look around and call restore
// after it has revoked the token.
void AddControlRoutes(Tarnel& t) {
  Server& s = t.Http();
  s.Handle("GET", "/_stub/requests", [&t](const Request&) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : t.Http().Requests()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. Calls to
      // the control routes themselves are thus left out of the list.
      if (r.Path.rfind("/_stub/", 0) != 0) out.push_back(describe(r));
    }
    return Response::Json(200, out);
  });
  s.Handle("GET", "/_stub/jobs", [&t](const Request&) { return Response::Json(200, t.Jobs()); });
  s.Handle("GET", "/_stub/heartbeats", [&t](const Request&) { return Response::Json(200, t.Heartbeats()); });
  s.Handle("GET", "/_stub/config", [&t](const Request&) { return Response::Json(200, t.Config()); });
  s.Handle("PUT", "/_stub/config", [&t](const Request& r) {
    nlohmann::json c = r.Json();
    if (!c.is_object()) return Response::Json(422, {{"message", "The configuration is not a JSON object."}});
    // The answer is read back through Config after publishing, since c has been moved from.
    t.Publish(std::move(c));
    return Response::Json(200, t.Config());
  });
  s.Handle("POST", "/_stub/jobs/{uuid}/status", [&t](const Request& r) {
    nlohmann::json in = r.Json();
    // value() throws on anything but an object, hence the test before it. A missing status becomes
    // "" and is refused below.
    std::string status = in.is_object() ? in.value("status", "") : "";
    if (status.empty()) return Response::Json(422, {{"message", "status is required"}});
    // This check must come first: the answer below dereferences the job, which is known to exist
    // only once its status has been set.
    if (!t.SetJobStatus(r.Param("uuid"), status)) return Response::Json(404, {{"message", "No such job."}});
    return Response::Json(200, *t.Job(r.Param("uuid")));
  });
  s.Handle("POST", "/_stub/revoke", [&t](const Request&) {
    t.RevokeToken();
    return Response::Json(200, nlohmann::json::object());
  });
  s.Handle("POST", "/_stub/restore", [&t](const Request&) {
    t.RestoreToken();
    return Response::Json(200, nlohmann::json::object());
  });
}

}  // namespace tarnel::stub
