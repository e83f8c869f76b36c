// /_stub/script: the replies of a route scripted from outside, for the users
// of the tarnel-stub program (a finish answered 409 or 422, an upload
// answered 503, a dropped connection), as Server::Script does in process.
//
//   POST   /_stub/script {"method": "POST", "route": "intake/chunks/{upload}/finish",
//                         "replies": [{"status": 409, "json": {"missing": [2]}}, {"pass": true}]}
//   DELETE /_stub/script {"method": "POST", "route": "intake/chunks/{upload}/finish"}
//
// A reply holds "status" (200), "json" or "text" (the body), "headers"
// (object), "delay_ms" and "drop" (close the connection without replying).
// Replies are given in order and the last one repeats. A reply {"pass": true}
// removes the script so that the route answers as it did before; the request
// that meets it is answered 503 with "Retry-After: 0", which the agent repeats
// at once, and the repeat gets the stand-in's own answer.
#include <memory>

#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {
namespace {

struct Scripted {
  bool pass = false;
  Response response;
};

std::optional<Scripted> readReply(const nlohmann::json& j, std::string& why) {
  if (!j.is_object()) {
    why = "every reply must be an object";
    return std::nullopt;
  }
  Scripted s;
  if (j.value("pass", false)) {
    s.pass = true;
    s.response = Response::Json(503, {{"message", "scripted replies are over"}}).With("Retry-After", "0");
    return s;
  }
  int status = j.value("status", 200);
  if (auto it = j.find("json"); it != j.end()) {
    s.response = Response::Json(status, *it);
  } else {
    s.response = Response::Text(status, j.value("text", ""));
  }
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) s.response.With(k, v.get<std::string>());
    }
  }
  s.response.Delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  s.response.Drop = j.value("drop", false);
  return s;
}

}  // namespace

void AddScriptRoutes(Tarnel& t) {
  Server& s = t.Http();
  s.Handle("POST", "/_stub/script", [&t](const Request& r) {
    nlohmann::json in = r.Json();
    if (!in.is_object() || !in.contains("route") || !in["route"].is_string() || !in.contains("replies") ||
        !in["replies"].is_array() || in["replies"].empty()) {
      return Response::Json(422, {{"message", "route and a list of replies are required"}});
    }
    std::string method = in.value("method", "*");
    std::string route = in["route"].get<std::string>();
    std::vector<Scripted> replies;
    for (const auto& j : in["replies"]) {
      std::string why;
      auto reply = readReply(j, why);
      if (!reply) return Response::Json(422, {{"message", why}});
      replies.push_back(std::move(*reply));
    }
    struct Cursor {
      std::mutex mu;
      size_t next = 0;
      bool over = false;
    };
    auto cursor = std::make_shared<Cursor>();
    Server* srv = &t.Http();
    srv->Handle(method, route, [srv, method, route, replies, cursor](const Request&) {
      Scripted reply;
      bool unhandle = false;
      {
        std::lock_guard lock(cursor->mu);
        reply = replies[std::min(cursor->next, replies.size() - 1)];
        if (cursor->next < replies.size()) ++cursor->next;
        if (reply.pass && !cursor->over) unhandle = cursor->over = true;
      }
      if (unhandle) srv->Unhandle(method, route);
      return reply.response;
    });
    return Response::Json(200, {{"method", method}, {"route", route}, {"replies", replies.size()}});
  });
  s.Handle("DELETE", "/_stub/script", [&t](const Request& r) {
    nlohmann::json in = r.Json();
    if (!in.is_object() || !in.contains("route") || !in["route"].is_string()) {
      return Response::Json(422, {{"message", "route is required"}});
    }
    t.Http().Unhandle(in.value("method", "*"), in["route"].get<std::string>());
    return Response::Json(200, nlohmann::json::object());
  });
}

}  // namespace tarnel::stub
