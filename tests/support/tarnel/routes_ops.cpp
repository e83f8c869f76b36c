// Driver packages, install orders and reports, the office's printers, the
// print log, the fleet's sweeps and readings, findings, fixes, the queues
// report, operation answers and the panel relay. /_stub/panel/exchanges adds
// an exchange for the program's users.
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/fields.hpp"

namespace tarnel::stub {
namespace {

using json = nlohmann::json;

// The shorter 422 answer of these routes: a message alone, with no errors by field. need("status")
// says "status is required".
Response need(const char* what) {
  return Response::Json(422, {{"message", std::string(what) + " is required"}});
}

}  // namespace

void AddOpsRoutes(Tarnel& t) {
  Server& s = t.Http();

  s.Handle("GET", "drivers/{id}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    int64_t id = 0;
    // An id that is no number, or is too large for 64 bits, gets the same 404 as an unknown
    // driver.
    try {
      id = std::stoll(r.Param("id"));
    } catch (const std::exception&) {
      return Response::Json(404, {{"message", "No such driver."}});
    }
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    auto it = f.drivers.find(id);
    if (it == f.drivers.end()) return Response::Json(404, {{"message", "No such driver."}});
    return Response::Text(200, it->second, "application/octet-stream");
  });

  s.Handle("GET", "installs/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    auto it = f.installs.find(r.Param("uuid"));
    if (it == f.installs.end()) return Response::Json(404, {{"message", "No such install."}});
    return Response::Json(200, {{"install", it->second}});
  });
  s.Handle("POST", "installs/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!IsText(in, "status")) return need("status");
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    auto it = f.installs.find(r.Param("uuid"));
    if (it == f.installs.end()) return Response::Json(404, {{"message", "No such install."}});
    // A reference into f.installs, so the lines below change the stored order. The report's
    // "detail" is kept as "summary", and texts left out become "", which clears those of an
    // earlier report. done_at is set on each report, whatever its status.
    json& order = it->second;
    order["status"] = in["status"];
    order["error"] = in.value("error", "");
    order["summary"] = in.value("detail", "");
    order["via"] = in.value("via", "");
    order["done_at"] = Tarnel::now();
    return Response::Json(200, json::object());
  });

  s.Handle("GET", "printers/office", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    // Site and printers are read under one lock, so they belong to the same state.
    return Response::Json(200, {{"site", f.office_site}, {"printers", f.office_printers}});
  });
  // Makes two records under one uuid. The order in f.installs holds the progress and is what GET
  // and POST installs/{uuid} work on; the install added to the published list says what to set up.
  s.Handle("POST", "printers/{unit}/install", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!in.is_object()) return Response::Json(422, {{"message", "The request is not a JSON object."}});
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    const json* printer = nullptr;
    for (const auto& p : f.office_printers) {
      // The unit is compared as decimal text: 7 matches "7" but not "07". The contains test keeps
      // a printer without a unit from passing as unit 0. If two share a unit, the later one wins.
      if (p.contains("unit") && std::to_string(p.value("unit", int64_t{0})) == r.Param("unit")) printer = &p;
    }
    if (printer == nullptr) return Response::Json(404, {{"message", "No such printer."}});
    // The queue takes the printer's name unless the request gives one.
    std::string queue = in.value("queue", printer->value("name", ""));
    json order = {
        {"uuid", Tarnel::newUUID()}, {"status", "pending"}, {"error", ""}, {"summary", ""}, {"queue", queue},
        {"device", nullptr},         {"done_at", ""}};
    f.installs[order["uuid"].get<std::string>()] = order;
    // Holds just the choices the request made; one left out is absent, not false.
    json options = json::object();
    if (in.contains("duplex")) options["duplex"] = in["duplex"];
    if (in.contains("colour")) options["colour"] = in["colour"];
    json install = {{"uuid", order["uuid"]},
                    {"queue", queue},
                    {"host", printer->value("ip", "")},
                    {"serial", ""},
                    {"location", printer->value("site", "")},
                    {"fallback_host", ""},
                    {"driver", nullptr},
                    {"options", options}};
    // The index creates the entry on first use, and a value that isn't a list is replaced by an
    // empty one before the append. The reference makes the append land in the published state.
    auto& list = t.state().published["installs"];
    if (!list.is_array()) list = json::array();
    list.push_back(install);
    // The published data has changed, so the version moves with it, under the same lock.
    ++t.state().version;
    return Response::Json(201, {{"via", f.install_via}, {"install", order}});
  });

  s.Handle("POST", "print-log", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!in.is_object() || !in.contains("entries") || !in["entries"].is_array()) return need("entries");
    std::lock_guard lock(t.state().mu);
    auto& log = FeaturesOf(t).print_log;
    // Entries are appended as they come, with no check for repeats: a report sent twice is logged
    // twice.
    for (const auto& e : in["entries"]) log.push_back(e);
    return Response::Json(200, json::object());
  });

  s.Handle("POST", "fleet/found", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!in.is_object() || !in.contains("found") || !in["found"].is_array()) return need("found");
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    int64_t found = 0, fresh = 0, moved = 0;
    // f.found is keyed by host, and the serial number tells a moved printer from a new one. If
    // serial S1 was stored under host a and is now reported under host b, the entry for a goes, b
    // takes its place, and the counts are found 1, new 0, moved 1.
    for (const auto& p : in["found"]) {
      // Entries without a host as text are passed over and not counted in found.
      if (!p.is_object() || !IsText(p, "host")) continue;
      ++found;
      std::string host = p["host"].get<std::string>();
      std::string serial = p.value("serial", "");
      // Looked up before the entry is written below, or each host would seem known.
      bool known = f.found.contains(host);
      // An empty serial can't identify a printer, so without one only the host decides.
      if (!serial.empty()) {
        for (auto it = f.found.begin(); it != f.found.end(); ++it) {
          if (it->first != host && it->second.value("serial", "") == serial) {
            known = true;
            ++moved;
            // Erasing makes the iterator invalid, so the loop must end here. One reported printer
            // therefore removes at most one old entry.
            f.found.erase(it);
            break;
          }
        }
      }
      if (!known) ++fresh;
      // The new report replaces the whole record; nothing of the old one is merged in.
      f.found[host] = p;
    }
    return Response::Json(200, {{"found", found}, {"new", fresh}, {"moved", moved}});
  });
  s.Handle("POST", "fleet/readings", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!in.is_object() || !in.contains("readings")) return need("readings");
    std::lock_guard lock(t.state().mu);
    auto& readings = FeaturesOf(t).readings;
    int64_t n = 0;
    // A "readings" value that isn't a list is accepted and counts as 0 read. Otherwise each
    // reading is stored, so read and kept are the same number.
    if (in["readings"].is_array()) {
      for (const auto& x : in["readings"]) {
        readings.push_back(x);
        ++n;
      }
    }
    return Response::Json(200, {{"read", n}, {"kept", n}});
  });
  s.Handle("POST", "fleet/findings", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!in.is_object() || !in.contains("findings") || !in["findings"].is_array()) return need("findings");
    // The whole batch is checked before anything is stored, so one bad finding refuses them all
    // and the batch isn't recorded either. The loop further down relies on this when it reads key
    // as text.
    for (const auto& x : in["findings"]) {
      if (!IsText(x, "key") || !IsText(x, "type") || x["key"].get<std::string>().empty()) {
        return Response::Json(422, {{"message", "every finding needs a key and a type"}});
      }
    }
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    // Recorded before the scripted reply is looked at, so batches that are then refused show up
    // here too.
    f.finding_batches.push_back(in["findings"]);
    // Scripted statuses are used up one per batch, in order. With [422, 200], the first batch gets
    // 422 and changes no findings, the second is handled normally, and so are later ones, as the
    // script is then empty.
    if (!f.finding_replies.empty()) {
      int status = f.finding_replies.front();
      f.finding_replies.erase(f.finding_replies.begin());
      if (status == 401) return Tarnel::unauthorized();
      if (status != 200) return Response::Json(status, {{"message", "scripted findings reply"}});
    }
    auto& findings = f.findings;
    json out = json::array();
    for (const auto& x : in["findings"]) {
      std::string key = x["key"].get<std::string>();
      json rec = x;
      auto old = findings.find(key);
      // A key already known keeps its uuid, so reporting the same finding again updates it instead
      // of making another. The other fields come from the new report and the state goes back to
      // "open".
      rec["uuid"] = old != findings.end() ? old->second["uuid"] : json(Tarnel::newUUID());
      rec["state"] = "open";
      findings[key] = rec;
      out.push_back({{"key", key}, {"uuid", rec["uuid"]}, {"state", rec["state"]}});
    }
    return Response::Json(200, {{"findings", out}});
  });

  // The stand-in program's users script the findings replies too:
  // POST /_stub/findings {"replies": [422, 500, 200]}.
  s.Handle("POST", "/_stub/findings", [&t](const Request& r) {
    json in = r.Json();
    if (!in.is_object() || !in.contains("replies") || !in["replies"].is_array()) return need("replies");
    // Statuses are gathered in full before they are handed on, so one entry that isn't a whole
    // number leaves the current script as it was.
    std::vector<int> statuses;
    for (const auto& x : in["replies"]) {
      if (!x.is_number_integer()) return need("replies as status numbers");
      statuses.push_back(x.get<int>());
    }
    ScriptFindings(t, std::move(statuses));
    return Response::Json(200, {{"ok", true}});
  });

  s.Handle("POST", "maintenance/fixes", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!IsText(in, "key") || !IsText(in, "type")) return need("key and type");
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    json fix = {{"uuid", Tarnel::newUUID()}, {"key", in["key"]},
                {"status", "pending"},       {"error", ""},
                {"type", in["type"]},        {"queue", in.value("queue", "")}};
    f.fixes[fix["uuid"].get<std::string>()] = fix;
    // Only with "service" does the fix go into the published list and raise the version. Otherwise
    // it stays in f.fixes alone, and the caller learns of it from "via" and the uuid in the reply.
    if (f.fix_via == "service") {
      auto& list = t.state().published["fixes"];
      if (!list.is_array()) list = json::array();
      // The published copy has no status or error; progress is kept in f.fixes.
      list.push_back(
          {{"uuid", fix["uuid"]}, {"key", fix["key"]}, {"type", fix["type"]}, {"queue", fix["queue"]}});
      ++t.state().version;
    }
    json status = {{"uuid", fix["uuid"]}, {"key", fix["key"]}, {"status", fix["status"]}, {"error", ""}};
    return Response::Json(201, {{"via", f.fix_via}, {"fix", status}});
  });
  s.Handle("GET", "maintenance/fixes/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    auto it = f.fixes.find(r.Param("uuid"));
    if (it == f.fixes.end()) return Response::Json(404, {{"message", "No such fix."}});
    // Each GET moves the fix one step along the scripted statuses, and the last one stays for
    // good. With ["running", "done"], the first GET says running and later ones done. The script
    // is shared by all fixes and overwrites a status posted before.
    if (!f.fix_statuses.empty()) {
      it->second["status"] = f.fix_statuses.front();
      if (f.fix_statuses.size() > 1) f.fix_statuses.erase(f.fix_statuses.begin());
    }
    const json& fix = it->second;
    return Response::Json(
        200,
        {{"uuid", fix["uuid"]}, {"key", fix["key"]}, {"status", fix["status"]}, {"error", fix["error"]}});
  });
  s.Handle("POST", "maintenance/fixes/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!IsText(in, "status")) return need("status");
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    auto it = f.fixes.find(r.Param("uuid"));
    if (it == f.fixes.end()) return Response::Json(404, {{"message", "No such fix."}});
    it->second["status"] = in["status"];
    // A report without an error clears the one stored earlier.
    it->second["error"] = in.value("error", "");
    return Response::Json(200, json::object());
  });

  s.Handle("POST", "fleet/queues", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!in.is_object() || !in.contains("targets") || !in["targets"].is_array()) return need("targets");
    std::lock_guard lock(t.state().mu);
    // Keeps the latest report whole, in place of the one before.
    FeaturesOf(t).queues = in;
    return Response::Json(200, json::object());
  });
  s.Handle("POST", "operations/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    if (!IsText(in, "status")) return need("status");
    std::lock_guard lock(t.state().mu);
    // The uuid isn't looked up first: an answer to an unknown operation is stored as well, and a
    // later answer replaces an earlier one.
    FeaturesOf(t).operations[r.Param("uuid")] = in;
    return Response::Json(200, json::object());
  });

  s.Handle("GET", "panel/exchanges", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    // Reading leaves the exchanges pending, so they are listed again until each is answered.
    return Response::Json(200, {{"exchanges", FeaturesOf(t).panel_pending}});
  });
  s.Handle("POST", "panel/exchanges/{id}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    json in = r.Json();
    // Here the status is a whole number, unlike the text statuses of installs, fixes and
    // operations.
    if (!in.is_object() || !in.contains("status") || !in["status"].is_number_integer()) return need("status");
    std::lock_guard lock(t.state().mu);
    Features& f = FeaturesOf(t);
    for (auto it = f.panel_pending.begin(); it != f.panel_pending.end(); ++it) {
      int64_t id = it->value("id", int64_t{0});
      // Ids are compared as text, so the path needs no parsing and a malformed one simply matches
      // nothing.
      if (std::to_string(id) != r.Param("id")) continue;
      f.panel_answers[id] = in;
      // The answer is stored and the exchange leaves the pending list under one lock, so a second
      // answer to the same id gets 404. The iterator is invalid after the erase, hence the return
      // at once.
      f.panel_pending.erase(it);
      return Response::Json(200, json::object());
    }
    return Response::Json(404, {{"message", "No such exchange."}});
  });

  s.Handle("POST", "/_stub/panel/exchanges", [&t](const Request& r) {
    json in = r.Json();
    if (!in.is_object()) return Response::Json(422, {{"message", "a JSON object is required"}});
    return Response::Json(201, {{"id", AddPanelExchange(t, in)}});
  });
}

}  // namespace tarnel::stub
