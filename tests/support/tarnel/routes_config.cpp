// GET config (with its ETag and 304) and the heartbeat.
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {

void AddConfigRoutes(Tarnel& t) {
  Server& s = t.Http();
  s.Handle("GET", "config", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    // One lock covers the tag and the body, so both describe the same configuration.
    std::lock_guard lock(t.state().mu);
    std::string etag = t.etagLocked();
    // The comparison is for the exact text, so a header that lists several tags gets the full 200.
    if (r.HasHeader("If-None-Match") && r.Header("If-None-Match") == etag) {
      Response nm;
      nm.Status = 304;
      nm.Headers.emplace_back("ETag", etag);
      return nm;
    }
    return Response::Json(200, t.configLocked()).With("ETag", etag);
  });

  s.Handle("POST", "devices/heartbeat", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    nlohmann::json hb = r.Json();
    if (!hb.is_object()) return Response::Json(422, {{"message", "The heartbeat is not a JSON object."}});
    std::lock_guard lock(t.state().mu);
    t.state().heartbeats.push_back(hb);
    // The version travels as text, 3 as "3". Folder changes raise it, which lets a client notice
    // them from its heartbeat.
    return Response::Json(
        200, {{"config_version", std::to_string(t.state().version)}, {"server_time", Tarnel::now()}});
  });
}

}  // namespace tarnel::stub
