// watched-folders: create, change, delete; the published list follows.
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {
namespace {

// Returns a reference into the published configuration, so what callers change is what is
// published. A missing or non-array value is replaced with an empty array first, so that they can
// loop and append. Callers hold state().mu for as long as they use it.
nlohmann::json& folders(State& st) {
  auto& f = st.published["watched_folders"];
  if (!f.is_array()) f = nlohmann::json::array();
  return f;
}

}  // namespace

void AddFolderRoutes(Tarnel& t) {
  Server& s = t.Http();
  s.Handle("POST", "watched-folders", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    nlohmann::json in = r.Json();
    // The object test comes first because value() throws on other types. A missing key reads as
    // null and so fails is_string like a wrong type.
    if (!in.is_object() || !in.value("name", nlohmann::json()).is_string() ||
        !in.value("path", nlohmann::json()).is_string() ||
        !in.value("channel", nlohmann::json()).is_string()) {
      return Response::Json(422, {{"message", "name, path and channel are required."},
                                  {"errors", {{"channel", {"The channel field is required."}}}}});
    }
    // Settings left out get defaults here: not recursive, "move" after sending, 30 days and 5
    // seconds. A new folder is active and not blocked.
    nlohmann::json f = {{"uuid", Tarnel::newUUID()},
                        {"name", in["name"]},
                        {"path", in["path"]},
                        {"channel", in["channel"]},
                        {"recursive", in.value("recursive", false)},
                        {"after_send", in.value("after_send", "move")},
                        {"keep_days", in.value("keep_days", 30)},
                        {"settle_seconds", in.value("settle_seconds", 5)},
                        {"is_active", true},
                        {"blocked_reason", nullptr}};
    std::lock_guard lock(t.state().mu);
    folders(t.state()).push_back(f);
    // The heartbeat reports this number as config_version, so every change to the list has to
    // raise it for clients to learn of it.
    ++t.state().version;
    return Response::Json(201, {{"folder", f}});
  });

  s.Handle("PUT", "watched-folders/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    nlohmann::json patch = r.Json();
    if (!patch.is_object()) return Response::Json(422, {{"message", "The change is not a JSON object."}});
    std::string uuid = r.Param("uuid");
    std::lock_guard lock(t.state().mu);
    for (auto& f : folders(t.state())) {
      if (f.value("uuid", "") != uuid) continue;
      // Only these keys can change. A path or uuid in the request is ignored, so another path
      // takes a new folder.
      for (const char* k :
           {"name", "channel", "recursive", "after_send", "keep_days", "settle_seconds", "is_active"}) {
        // {"is_active": false} changes that one setting and leaves the others as they were.
        if (patch.contains(k)) f[k] = patch[k];
      }
      // The version goes up for any folder found, even when the request held none of the keys
      // above.
      ++t.state().version;
      return Response::Json(200, {{"folder", f}});
    }
    return Response::Json(404, {{"message", "No such watched folder."}});
  });

  s.Handle("DELETE", "watched-folders/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::string uuid = r.Param("uuid");
    std::lock_guard lock(t.state().mu);
    auto& list = folders(t.state());
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->value("uuid", "") == uuid) {
        // Erasing makes the loop's iterator invalid, so the handler returns without another step.
        // The remaining folders keep their order.
        list.erase(it);
        ++t.state().version;
        return Response::Json(200, nlohmann::json::object());
      }
    }
    // Nothing was removed, so the version stays the same.
    return Response::Json(404, {{"message", "No such watched folder."}});
  });
}

}  // namespace tarnel::stub
