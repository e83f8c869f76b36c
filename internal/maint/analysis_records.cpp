// The printing analysis's records as the window reads them, and its texts:
// the Spanish lines of the problems, sent to the Tarnel with the findings.
#include "internal/fleet/diagnose.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/maint/analysis_parts.hpp"

namespace tarnel::maint {

namespace {

// Code, Params and Problems stay empty here, so a check that has not run yet carries no result.
// The run's progress later overwrites the entry as a whole.
AnalysisCheck pendingCheck(const char* id) {
  return {.ID = id, .Status = "pending"};
}

}  // namespace

// The position in this list is what links a check to its result: the progress callback in
// StartAnalysis stores result i in slot i and marks slot i + 1 as running. The order must
// therefore match the indexes examine reports, and the callback drops its updates unless the list
// holds exactly 5 entries.
std::vector<AnalysisCheck> pendingChecks() {
  return {pendingCheck("spooler"), pendingCheck("queue"), pendingCheck("documents"), pendingCheck("network"),
          pendingCheck("printer")};
}

// ---- records ----------------------------------------------------------------

json::Ordered AnalysisProblem::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "key", Key);
  json::Put(o, "type", Type);
  json::PutOmitEmpty(o, "queue", Queue);
  json::Put(o, "code", Code);
  // An empty map leaves the key out instead of writing an empty object, so a reader has to accept
  // a problem without params.
  if (!Params.empty()) o["params"] = Params;
  json::Put(o, "kind", Kind);
  json::PutOmitEmpty(o, "state", State);
  json::PutOmitEmpty(o, "error", Error);
  return o;
}

json::Ordered AnalysisCheck::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "id", ID);
  json::Put(o, "status", Status);
  json::PutOmitEmpty(o, "code", Code);
  if (!Params.empty()) o["params"] = Params;
  // Unlike params, problems is written even when there are none, as an empty array.
  json::Ordered list = json::Ordered::array();
  for (const AnalysisProblem& p : Problems) list.push_back(p.ToJson());
  o["problems"] = std::move(list);
  return o;
}

json::Ordered AnalysisTarget::ToJson() const {
  return {{"name", Name}, {"label", Label}};
}

json::Ordered AnalysisView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  // A view that no run has touched has an empty State; it reads as idle, the same as after
  // ResetAnalysis.
  json::Put(o, "state", State.empty() ? std::string("idle") : State);
  json::Put(o, "target", Target);
  // No checks means no run to show, and null says so. Once a run starts the five pending checks
  // are there, so the window can tell the two cases apart.
  if (Checks.empty()) {
    o["checks"] = nullptr;
  } else {
    json::Ordered list = json::Ordered::array();
    for (const AnalysisCheck& c : Checks) list.push_back(c.ToJson());
    o["checks"] = std::move(list);
  }
  json::Put(o, "at", At);
  json::Put(o, "help_at", HelpAt);
  json::Put(o, "service", Service);
  return o;
}

// ---- lines ------------------------------------------------------------------

std::string problemLine(const AnalysisProblem& p) {
  // A missing parameter reads as empty text, which lets the lines below leave out their optional
  // parts instead of failing.
  auto param = [&](const char* k) {
    auto it = p.Params.find(k);
    return it == p.Params.end() ? std::string() : it->second;
  };
  const std::string queue = param("queue");
  const std::string where = param("where");
  // The space and brackets belong to the place itself: where=Bandeja 2 gives "Atasco de papel
  // (Bandeja 2)", and no where gives plain "Atasco de papel".
  const std::string place = where.empty() ? "" : " (" + where + ")";
  // Each value starts with its own space, so an unknown or missing colour adds nothing: magenta
  // gives "Queda poco tóner magenta", purple gives "Queda poco tóner".
  static const std::map<std::string, std::string> colours = {
      {"cyan", " cian"}, {"black", " negro"}, {"yellow", " amarillo"}, {"magenta", " magenta"}};
  auto colour = [&] {
    auto it = colours.find(param("colour"));
    return it == colours.end() ? std::string() : it->second;
  };
  const std::string& c = p.Code;
  if (c == "jam") return "Atasco de papel" + place;
  if (c == "no_paper") return "Sin papel" + place;
  if (c == "door_open") return "Tapa abierta" + place;
  if (c == "tray_missing") return "Falta una bandeja" + place;
  if (c == "output_full") return "Bandeja de salida llena";
  if (c == "toner_empty") return "Sin tóner" + colour();
  if (c == "toner_low") return "Queda poco tóner" + colour();
  if (c == "printer_offline") return "La impresora está en modo sin conexión";
  if (c == "service_requested") return "La impresora pide servicio técnico";
  if (c == "spooler_stopped") return "El servicio de impresión del equipo estaba parado";
  if (c == "queue_offline") return "«" + queue + "» estaba sin conexión";
  if (c == "queue_paused") return "«" + queue + "» estaba en pausa";
  if (c == "wsd_port") return "«" + queue + "» usa un puerto WSD";
  if (c == "duplicate_queue") return "«" + queue + "» está instalada dos veces";
  if (c == "job_blocked") return "Un trabajo bloqueaba «" + queue + "»";
  if (c == "job_waiting") {
    std::string line = param("count") + " trabajo(s) esperando en «" + queue + "»";
    // The test is for missing text, not for zero: minutes=0 still adds "desde hace 0 min".
    if (!param("minutes").empty()) line += " desde hace " + param("minutes") + " min";
    return line;
  }
  if (c == "printer_moved")
    return "«" + queue + "» apuntaba a " + param("from") + "; la impresora está en " + param("to");
  if (c == "net_no_answer") return "«" + queue + "» no contesta en " + param("host");
  if (c == "net_unresolved") return "No se encuentra el nombre " + param("host") + " en la red";
  if (c == "net_other_device") {
    std::string line = "En " + param("ip") + " contesta otro aparato";
    if (!param("mac").empty()) line += " (" + param("mac") + ")";
    return line;
  }
  if (c == "net_ports_closed") return "En " + param("ip") + " hay una impresora que no acepta trabajos";
  // A code without a line of its own is sent as it stands, so a new kind of problem still shows up
  // in the report.
  return c;
}

// Lines follow the order of the checks and, within one, of its problems. With more than 12
// problems the ones from the later checks are the ones dropped.
std::vector<std::string> analysisLines(const std::vector<AnalysisCheck>& checks) {
  std::vector<std::string> out;
  for (const AnalysisCheck& c : checks) {
    for (const AnalysisProblem& p : c.Problems) {
      if (out.size() >= 12) return out;
      out.push_back(problemLine(p));
    }
  }
  return out;
}

fleet::ReadOptions readOptions(const fleet::Settings& s) {
  fleet::ReadOptions o;
  o.Settings = s;
  return o;
}

// With serial SER-1 and queue Sala the key is "printer_moved:ser1:Sala". Having the serial in it
// keeps two different printers found for one queue apart.
std::string movedKey(const std::string& serial, const std::string& queue) {
  return "printer_moved:" + fleet::serialKey(serial) + ":" + queue;
}

// Goes through analysisLines, so the limit of 12 holds for the reports too.
json::Value linesValue(const std::vector<AnalysisCheck>& checks) {
  json::Value list = json::Value::array();
  for (const std::string& l : analysisLines(checks)) list.push_back(l);
  return list;
}

std::string targetKey(const std::string& target) {
  return target.empty() ? "todas" : target;
}

}  // namespace tarnel::maint
