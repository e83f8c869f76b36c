// The printing analysis: the five checks, the problem table, the view and
// the window's calls on it.
#include "internal/maint/analysis.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <set>

#include "internal/base/timeutil.hpp"
#include "internal/fleet/diagnose.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/print/install_orders.hpp"
#include "internal/print/queuehealth.hpp"

namespace tarnel::maint {

using namespace std::chrono_literals;

namespace {

// A blank or all-whitespace string comes back empty, so callers can test the trimmed result to
// tell a missing serial or description from a real one.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and bytes above 127 are negative
  // where char is signed, hence the cast.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

AnalysisCheck pendingCheck(const char* id) {
  return {.ID = id, .Status = "pending"};
}

// The order is a contract: examine fills these by index, and StartAnalysis marks index 0 and then
// the next one as running. A new check also needs the literal 5 in the progress callback changed.
std::vector<AnalysisCheck> pendingChecks() {
  return {pendingCheck("spooler"), pendingCheck("queue"), pendingCheck("documents"), pendingCheck("network"),
          pendingCheck("printer")};
}

// The key joins code and queue name, such as queue_paused:Office, so the same trouble on the same
// queue gets the same key in every run. markProblem finds problems by that key.
AnalysisProblem queueProblem(const std::string& code, const print::QueueHealth& q, print::FixSpec spec) {
  return {.Key = code + ":" + q.Name,
          .Type = code,
          .Queue = q.Name,
          .Code = code,
          .Params = {{"queue", q.Name}},
          .Kind = "fix",
          .Fix = std::move(spec)};
}

// One answer per address and run.
class AnswerCache {
 public:
  AnswerCache(const Context& ctx, Maintenance* state) : ctx_(ctx), state_(state) {}
  // Remembers refusals as well as answers, so a silent host costs one probe per run, and the
  // documents, network and printer checks all judge a host by the same result.
  bool operator()(const std::string& host) {
    if (auto it = seen_.find(host); it != seen_.end()) return it->second;
    const bool ok = state_ ? state_->answers(ctx_, host) : printerAnswers(ctx_, host);
    seen_[host] = ok;
    return ok;
  }

 private:
  // Held by reference, so the cache must not outlive the context it was built with. examine keeps
  // both within one call.
  const Context& ctx_;
  Maintenance* state_;
  std::map<std::string, bool> seen_;
};

}  // namespace

// ---- records ----------------------------------------------------------------

json::Ordered AnalysisProblem::ToJson() const {
  // Fix and Serial are left out on purpose of the output: a caller names a problem by its key, and
  // ResolveProblem takes the repair from the stored view.
  json::Ordered o = json::Ordered::object();
  json::Put(o, "key", Key);
  json::Put(o, "type", Type);
  json::PutOmitEmpty(o, "queue", Queue);
  json::Put(o, "code", Code);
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
  // The list is written even when it has no entries, so a reader finds an array here and need not
  // test for a missing field.
  json::Ordered list = json::Ordered::array();
  for (const AnalysisProblem& p : Problems) list.push_back(p.ToJson());
  o["problems"] = std::move(list);
  return o;
}

json::Ordered AnalysisView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  // A view that has not been through a run or a reset has an empty state, which goes out as idle.
  json::Put(o, "state", State.empty() ? std::string("idle") : State);
  json::Put(o, "target", Target);
  if (Checks.empty()) {
    // No checks is written as null and not as an empty array, which tells "nothing analysed" apart
    // from a list of results.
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
  // A parameter that is absent reads as empty, so a problem with incomplete Params still gives a
  // line and does not throw.
  auto param = [&](const char* k) {
    auto it = p.Params.find(k);
    return it == p.Params.end() ? std::string() : it->second;
  };
  const std::string queue = param("queue");
  const std::string where = param("where");
  const std::string place = where.empty() ? "" : " (" + where + ")";
  // The leading space belongs to the value: black gives "Sin tóner negro", while an unknown or
  // empty colour adds nothing and leaves no trailing blank.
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
    // documentProblems sets minutes only when the oldest job has a known submission time, so the
    // age is optional here.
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
  // A code without a sentence is shown as it stands. Add new codes above, or the reader sees the
  // raw identifier.
  return c;
}

std::vector<std::string> analysisLines(const std::vector<AnalysisCheck>& checks) {
  std::vector<std::string> out;
  for (const AnalysisCheck& c : checks) {
    for (const AnalysisProblem& p : c.Problems) {
      // Stops at twelve lines. Checks are walked in order, so problems from the later checks,
      // network and printer, are the first to be dropped.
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

// The serial is part of the key, so two printers that in turn move under the same queue name give
// different keys. It goes through serialKey first, to build the key from a normalised form.
std::string movedKey(const std::string& serial, const std::string& queue) {
  return "printer_moved:" + fleet::serialKey(serial) + ":" + queue;
}

// ---- problems ---------------------------------------------------------------

std::vector<AnalysisProblem> printerProblems(const std::string& queue, const api::FleetReading& r,
                                             std::string* toner) {
  // Alerts and error flags are both reduced to this set of codes, so a jam reported both ways
  // becomes one problem. The list is built from the set at the end, in a fixed order.
  std::set<std::string> codes;
  std::map<std::string, std::string> where;
  for (const api::FleetAlert& a : r.Alerts) {
    const std::string& n = a.Name;
    const std::string& g = a.Group;
    std::string code;
    // "empty" and "full" mean nothing without the group: "empty" in input is missing paper, in
    // marker or supplies it is missing toner, and in another group it is ignored. Names that match
    // no branch leave the code empty and are skipped.
    if (n == "jam")
      code = "jam";
    else if (n == "input_media_empty" || (n == "empty" && g == "input"))
      code = "no_paper";
    else if (n == "cover_open" || n == "interlock_open" || n == "door_open")
      code = "door_open";
    else if (n == "toner_empty" || n == "toner_cartridge_missing" ||
             (n == "empty" && (g == "marker" || g == "supplies")))
      code = "toner_empty";
    else if (n == "output_full" || (n == "full" && g == "output"))
      code = "output_full";
    else if (n == "input_tray_missing")
      code = "tray_missing";
    else if (n == "unrecoverable_failure")
      code = "service_requested";
    else if (n == "toner_almost_empty")
      code = "toner_low";
    if (code.empty()) continue;
    codes.insert(code);
    // The first alert with a non-blank description sets the place for its code. Later alerts with
    // the same code do not overwrite it.
    if (const std::string d = trim(a.Description); !d.empty() && !where.contains(code)) where[code] = d;
  }
  static const std::map<std::string, std::string> flags = {{"jammed", "jam"},
                                                           {"no_paper", "no_paper"},
                                                           {"input_tray_empty", "no_paper"},
                                                           {"door_open", "door_open"},
                                                           {"no_toner", "toner_empty"},
                                                           {"output_full", "output_full"},
                                                           {"service_requested", "service_requested"},
                                                           {"offline", "printer_offline"},
                                                           {"low_toner", "toner_low"}};
  // Flags add codes but carry no place, so a problem known only from a flag has no "where"
  // parameter. Unknown flags are ignored.
  for (const std::string& e : r.Errors) {
    if (auto it = flags.find(e); it != flags.end()) codes.insert(it->second);
  }
  std::string text, emptyColour;
  bool colourSet = false;
  for (const api::FleetSupply& s : r.Supplies) {
    // Percent is optional and is dereferenced below, so supplies without a level must be skipped
    // here.
    if (s.Kind != "toner" || s.Receptacle || !s.Percent) continue;
    // Black wins in whatever order the supplies come; a toner without a colour is the fallback.
    // With a colourless toner at 40 and then black at 15 the text is "15". A printer with only
    // cyan at 60 gives no text.
    if (s.Colour == "black")
      text = std::to_string(*s.Percent);
    else if (text.empty() && s.Colour.empty())
      text = std::to_string(*s.Percent);
    // Keeps the first coloured toner at zero or below, so the message names one colour even when
    // several have run out.
    if (!colourSet && *s.Percent <= 0 && !s.Colour.empty()) {
      emptyColour = s.Colour;
      colourSet = true;
    }
  }
  // An empty toner makes the low warning redundant, so only the stronger code is kept.
  if (codes.contains("toner_empty")) codes.erase("toner_low");
  if (toner) *toner = text;
  std::vector<AnalysisProblem> out;
  // This list sets the order in which problems appear, and a code missing from it would be dropped
  // even if it was found above. The set itself would sort them alphabetically.
  for (const char* code : {"jam", "no_paper", "door_open", "tray_missing", "output_full", "printer_offline",
                           "toner_empty", "service_requested", "toner_low"}) {
    if (!codes.contains(code)) continue;
    AnalysisProblem p{.Key = std::string("printer:") + code + ":" + queue,
                      .Type = "printer_state",
                      .Queue = queue,
                      .Code = code,
                      .Params = {{"queue", queue}},
                      .Kind = std::string(code) == "service_requested" ? "technician"
                              : std::string(code) == "toner_low"       ? "info"
                                                                       : "person"};
    if (auto it = where.find(code); it != where.end()) p.Params["where"] = it->second;
    // The colour may be empty when no coloured toner reads zero. problemLine then leaves it out.
    if (std::string(code) == "toner_empty" || std::string(code) == "toner_low")
      p.Params["colour"] = emptyColour;
    out.push_back(std::move(p));
  }
  return out;
}

// Splits the jobs into held ones and waiting ones. A job that is not held counts as waiting if it
// is retrying or was submitted at least 120 seconds ago, so a fresh 90-second job is ignored. A
// job without a submission time counts only through its status.
std::vector<AnalysisProblem> documentProblems(const std::function<bool(const std::string&)>& answers,
                                              SysTime now, const print::QueueHealth& q) {
  std::vector<print::Job> stuck, waiting;
  for (const print::Job& j : q.Jobs) {
    const print::HeldState h = print::Held(j.Status);
    if (h.Held)
      stuck.push_back(j);
    else if (h.Retrying || (j.Submitted != SysTime{} && now - j.Submitted >= 120s))
      waiting.push_back(j);
  }
  std::vector<AnalysisProblem> out;
  std::vector<print::Job> remain;
  // Clearing is offered only while the printer answers. If it does not, or the queue has no
  // address, held jobs are counted as waiting: two held and one waiting give a single job_waiting
  // with count 3. The test order also avoids a probe when no job is held.
  if (!stuck.empty() && !q.Host.empty() && answers(q.Host)) {
    print::FixSpec spec{.Action = "clear_jobs", .Queue = q.Name};
    // The order names the held jobs by ID, so jobs that are merely waiting are not part of it.
    for (const print::Job& j : stuck) spec.JobIDs.push_back(j.ID);
    out.push_back({.Key = "job_stuck:" + q.Name,
                   .Type = "job_stuck",
                   .Queue = q.Name,
                   .Code = "job_blocked",
                   .Params = {{"queue", q.Name},
                              {"doc", stuck.front().Document},
                              {"count", std::to_string(stuck.size())}},
                   .Kind = "fix",
                   .Fix = std::move(spec)});
    remain = waiting;
  } else {
    remain = stuck;
    remain.insert(remain.end(), waiting.begin(), waiting.end());
  }
  if (!remain.empty()) {
    const print::Job* oldest = nullptr;
    for (const print::Job& j : remain) {
      // An unset time would compare as a very early one and win as the oldest, so such jobs are
      // passed over. If none has a time, the first job stands in and no minutes are given.
      if (j.Submitted == SysTime{}) continue;
      if (!oldest || j.Submitted < oldest->Submitted) oldest = &j;
    }
    if (!oldest) oldest = &remain.front();
    AnalysisProblem p{
        .Key = "job_waiting:" + q.Name,
        .Type = "job_undelivered",
        .Queue = q.Name,
        .Code = "job_waiting",
        .Params = {{"queue", q.Name}, {"doc", oldest->Document}, {"count", std::to_string(remain.size())}},
        .Kind = "info"};
    // The cast drops the remainder: a job submitted 170 seconds ago is shown as 2 minutes.
    if (oldest->Submitted != SysTime{})
      p.Params["minutes"] =
          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(now - oldest->Submitted).count());
    out.push_back(std::move(p));
  }
  return out;
}

// ---- the analysis -----------------------------------------------------------

Analysis::Analysis(Options opt) : opt_(std::move(opt)) {}

// The group is moved out under the lock but destroyed after it is released. Running tasks take mu_
// to publish progress, so waiting for them with the lock held would deadlock. Cancelling first
// lets them end early.
Analysis::~Analysis() {
  std::unique_ptr<TaskGroup> runs;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    runs = std::move(runs_);
  }
  runs.reset();
}

SysTime Analysis::now() const {
  return opt_.Time ? opt_.Time->Now() : SystemClock().Now();
}

void Analysis::changed() const {
  if (opt_.Changed) opt_.Changed();
}

void Analysis::report(api::Finding f) const {
  if (opt_.Findings) opt_.Findings->Report(std::move(f));
}

// The settings are asked for at each read, so a change applies from the next one. The limit is
// added to the caller's context, so whichever ends first stops the read.
Result<api::FleetReading> Analysis::read(const Context& ctx, const std::string& host, Duration limit) const {
  CancelContext c = WithTimeout(ctx, limit);
  const fleet::Settings s = opt_.SNMP ? opt_.SNMP() : fleet::Settings{};
  Result<api::FleetReading> r =
      opt_.Read ? opt_.Read(c.ctx, host, s) : fleet::Read(c.ctx, host, readOptions(s));
  c.cancel();
  return r;
}

std::vector<AnalysisTarget> Analysis::AnalysisTargets(const Context& ctx) {
  std::vector<print::QueueHealth> queues =
      opt_.State ? opt_.State->lastScan() : std::vector<print::QueueHealth>{};
  // The last scan is preferred because it costs nothing; the queues are read afresh only when that
  // scan has none.
  if (queues.empty() && opt_.State) {
    // A failed read offers nothing; the window shows an empty list.
    if (auto r = opt_.State->readQueues(ctx)) queues = std::move(*r);
  }
  std::vector<AnalysisTarget> out;
  for (const print::QueueHealth& q : queues) {
    if (analysable(q)) out.push_back({.Name = q.Name, .Label = q.Name});
  }
  // Sorts without regard to case, and the stable sort keeps names that differ only in case in the
  // order the queues came.
  std::stable_sort(out.begin(), out.end(), [](const AnalysisTarget& a, const AnalysisTarget& b) {
    return lower(a.Label) < lower(b.Label);
  });
  return out;
}

// Starts a run in the background and returns at once. Each start takes a new number in seq_; an
// older run is cancelled, and since it may still finish a step, its results are dropped by
// comparing that number.
void Analysis::StartAnalysis(const std::string& target) {
  uint64_t seq = 0;
  Context runCtx;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    if (!runs_) runs_ = std::make_unique<TaskGroup>();
    // The two minutes cover the whole run, not one check. The context hangs from the group's, so
    // cancelling the group also ends the run.
    CancelContext c = WithTimeout(runs_->ctx(), 2min);
    runCtx = c.ctx;
    cancel = c.cancel;
    cancel_ = c.cancel;
    seq = ++seq_;
    view_.State = "running";
    view_.Target = target;
    view_.Checks = pendingChecks();
    view_.Checks[0].Status = "running";
    view_.At = SysTime{};
  }
  // Called with mu_ released, because a listener is likely to fetch the view, and analysisView
  // takes the same lock.
  changed();
  std::lock_guard lock(mu_);
  // Everything is captured by value since the task outlives this call. The task's own context is
  // ignored in favour of runCtx, which adds the time limit.
  runs_->Go([this, seq, runCtx, cancel, target](const Context&) {
    std::vector<AnalysisCheck> checks =
        examine(runCtx, target, true, [this, seq](int i, const AnalysisCheck& c) {
          {
            std::lock_guard lock(mu_);
            // A newer start or a reset has changed seq_, so this run must not touch the view any
            // more. The size test guards the indexing below.
            if (seq_ != seq || view_.Checks.size() != 5) return;
            view_.Checks[size_t(i)] = c;
            // After check 1 finishes, check 2 is shown as running; after the last, index 4, there
            // is no next one to mark.
            if (i + 1 < 5) view_.Checks[size_t(i) + 1].Status = "running";
          }
          changed();
        });
    bool current = false;
    {
      std::lock_guard lock(mu_);
      // Tested again since the run may have been replaced after its last progress call. Only a run
      // that is still current is published and reported.
      if (seq_ == seq) {
        view_.Checks = checks;
        view_.State = "done";
        view_.At = now();
        current = true;
      }
    }
    // The listener and the finding sink are called outside the lock, so they may call back into
    // this object.
    if (current) {
      changed();
      reportAnalysis(target, checks);
    }
    cancel();
  });
}

void Analysis::ResetAnalysis() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    // Without the new number, a cancelled run that is still winding down could write its checks
    // into the cleared view.
    ++seq_;
    view_.State = "idle";
    view_.Target.clear();
    view_.Checks.clear();
    view_.At = SysTime{};
  }
  changed();
}

// Waits for runs to end without cancelling them. The group is taken out so that mu_ is free for
// the tasks meanwhile, and put back afterwards unless StartAnalysis has created a new one in
// between.
void Analysis::Wait() {
  std::unique_ptr<TaskGroup> runs;
  {
    std::lock_guard lock(mu_);
    runs = std::move(runs_);
  }
  if (runs) runs->Wait();
  std::lock_guard lock(mu_);
  if (!runs_) runs_ = std::move(runs);
}

AnalysisView Analysis::analysisView() {
  AnalysisView v;
  {
    std::lock_guard lock(mu_);
    v = view_;
  }
  if (v.State.empty()) v.State = "idle";
  // Worked out for each call and not stored in the view, so it follows the service starting or
  // stopping. fixThroughService uses the same conditions to decide whether to ask the service.
  v.Service = !opt_.Service && opt_.State && opt_.State->serviceRunsHere();
  return v;
}

// An empty Error means the expected printer is there. A failed read, a blank serial and a
// different serial all give the same refusal.
Error Analysis::checkSerialAt(const Context& ctx, const std::string& address, const std::string& serial) {
  Result<api::FleetReading> r = read(ctx, address, 15s);
  if (r && !trim(r->Serial).empty() && fleet::sameSerial(r->Serial, serial)) return {};
  return Errorf("la impresora no contesta en %s con su número de serie: no se ha cambiado nada", address);
}

std::vector<AnalysisProblem> Analysis::queueProblems(const Context& ctx,
                                                     const std::vector<print::QueueHealth>& all,
                                                     const std::vector<print::QueueHealth>& selected) {
  // Duplicates are looked for among all queues, not just the selected ones: when a single queue is
  // analysed, its twin is outside the selection.
  const std::map<std::string, std::string> dups = print::Duplicates(all);
  std::vector<AnalysisProblem> out;
  for (const print::QueueHealth& q : selected) {
    if (q.Offline) out.push_back(queueProblem("queue_offline", q, {.Action = "online", .Queue = q.Name}));
    if (q.Paused) out.push_back(queueProblem("queue_paused", q, {.Action = "resume", .Queue = q.Name}));
    if (q.WSD) {
      const std::string host =
          opt_.State ? opt_.State->wsdHost(ctx, q.Name, q.Driver) : print::WSDHost(ctx, q.Name, q.Driver);
      // The repair needs an address to convert to, so a WSD queue whose host cannot be found is
      // not reported.
      if (!host.empty())
        out.push_back(queueProblem("wsd_port", q, {.Action = "wsd_to_tcp", .Queue = q.Name, .Host = host}));
    }
    // The map leads from the surplus queue to the one it copies, so the removal is aimed at the
    // surplus queue and "orig" names the one that stays.
    if (auto it = dups.find(q.Name); it != dups.end()) {
      AnalysisProblem p = queueProblem("duplicate_queue", q, {.Action = "remove", .Queue = q.Name});
      p.Params["orig"] = it->second;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Starts from the mildest verdict, a printer that is off and that a person can switch on, and
// changes it as evidence comes in: the name does not resolve, something else holds the address, or
// a printer is there but refuses jobs.
AnalysisProblem Analysis::whyNoAnswer(const Context& ctx, const print::QueueHealth& q) {
  AnalysisProblem p{.Key = "net:" + q.Name,
                    .Type = "printer_off",
                    .Queue = q.Name,
                    .Code = "net_no_answer",
                    .Params = {{"queue", q.Name}, {"host", q.Host}},
                    .Kind = "person"};
  Result<std::string> ip = [&]() -> Result<std::string> {
    if (opt_.Resolve) return opt_.Resolve(ctx, q.Host);
    boost::system::error_code ec;
    // A literal address is used as it is, with no name lookup. The error_code overload reports a
    // host name as a failed parse and does not throw.
    boost::asio::ip::make_address(q.Host, ec);
    if (!ec) return q.Host;
    CancelContext c = WithTimeout(ctx, 2s);
    std::vector<std::string> addrs = print::resolveName(c.ctx, q.Host);
    c.cancel();
    if (addrs.empty()) return Fail(NewError("not found"));
    return addrs.front();
  }();
  if (!ip) {
    p.Code = "net_unresolved";
    p.Kind = "technician";
    return p;
  }
  p.Params["ip"] = *ip;
  Result<netdiag::Seen> seen = opt_.Neighbour ? opt_.Neighbour(ctx, *ip) : netdiag::Neighbour(ctx, *ip);
  // No sign of a device at that address, neither reachable nor with a MAC, leaves the first
  // verdict, net_no_answer.
  if (!seen || (!seen->Reachable && seen->MAC.empty())) return p;
  Result<api::FleetReading> r = read(ctx, *ip, 6s);
  p.Type = "ip_conflict";
  p.Kind = "technician";
  // The serial decides who holds the address. Without one it is taken for another device, and the
  // MAC is added if known; with one it is a printer whose job port does not answer, so the type
  // goes back to printer_off.
  if (!r || trim(r->Serial).empty()) {
    p.Code = "net_other_device";
    if (!seen->MAC.empty()) p.Params["mac"] = seen->MAC;
  } else {
    p.Type = "printer_off";
    p.Code = "net_ports_closed";
  }
  return p;
}

// Runs the five checks in order and hands each to progress as it ends. Without thorough, the
// network check reports only known moves and the printer is not read; the documents check may
// still probe a host with held jobs.
std::vector<AnalysisCheck> Analysis::examine(const Context& ctx, const std::string& target, bool thorough,
                                             const std::function<void(int, const AnalysisCheck&)>& progress) {
  std::vector<AnalysisCheck> checks = pendingChecks();
  int at = 0;
  auto finish = [&](AnalysisCheck& c) {
    // A check that set "info" beforehand keeps it; otherwise its problems decide between ok and
    // warn. Call this once per check and in list order, because "at" simply counts the calls.
    if (c.Status != "info") c.Status = c.Problems.empty() ? "ok" : "warn";
    if (progress) progress(at, c);
    ++at;
  };
  AnswerCache answers(ctx, opt_.State);

  // Spooler: a probe that fails counts as a running spooler.
  AnalysisCheck& sp = checks[0];
  sp.Code = "spooler_ok";
  Result<bool> running = opt_.Spooler ? opt_.Spooler(ctx) : print::SpoolerRunning(ctx);
  if (running && !*running)
    sp.Problems.push_back({.Key = "spooler_stopped",
                           .Type = "spooler_stopped",
                           .Code = "spooler_stopped",
                           .Kind = "fix",
                           .Fix = print::FixSpec{.Action = "start_spooler"}});
  finish(sp);

  // Queue.
  AnalysisCheck& qc = checks[1];
  qc.Code = "queue_ok";
  std::vector<print::QueueHealth> selected;
  Result<std::vector<print::QueueHealth>> all =
      opt_.State ? opt_.State->readQueues(ctx) : print::QueueHealths(ctx);
  // After a failed read the selection stays empty and the run goes on: documents ends ok, and
  // network and, in a thorough run, printer end as info for lack of an address.
  if (!all) {
    qc.Status = "info";
    qc.Code = "queues_unread";
  } else {
    for (const print::QueueHealth& q : *all) {
      if (analysable(q) && (target.empty() || q.Name == target)) selected.push_back(q);
    }
    qc.Params["count"] = std::to_string(selected.size());
    if (selected.empty()) {
      qc.Status = "info";
      qc.Code = "no_printers";
    } else {
      qc.Problems = queueProblems(ctx, *all, selected);
      if (selected.size() == 1) qc.Params["queue"] = selected.front().Name;
    }
  }
  finish(qc);

  // Documents.
  AnalysisCheck& dc = checks[2];
  dc.Code = "documents_ok";
  const SysTime t = now();
  for (const print::QueueHealth& q : selected) {
    // The lambda refers to the shared cache. Passing the cache itself would copy it into the
    // std::function, and the answers found here would be lost to the later checks.
    std::vector<AnalysisProblem> ps =
        documentProblems([&](const std::string& h) { return answers(h); }, t, q);
    dc.Problems.insert(dc.Problems.end(), ps.begin(), ps.end());
  }
  finish(dc);

  // Network.
  AnalysisCheck& nc = checks[3];
  nc.Code = "network_ok";
  int withAddress = 0;
  const std::vector<api::Repoint> orders = opt_.Repoints ? opt_.Repoints() : std::vector<api::Repoint>{};
  for (const print::QueueHealth& q : selected) {
    if (q.Host.empty()) continue;
    nc.Params["host"] = q.Host;
    ++withAddress;
    // Both the queue and its present address must match, so an order that has been carried out no
    // longer applies. A match also skips the probe: the new address is known, and the old one says
    // nothing about the printer.
    auto order = std::find_if(orders.begin(), orders.end(),
                              [&](const api::Repoint& r) { return r.Queue == q.Name && r.From == q.Host; });
    if (order != orders.end()) {
      nc.Problems.push_back(
          {.Key = movedKey(order->Serial, q.Name),
           .Type = "printer_moved",
           .Queue = q.Name,
           .Code = "printer_moved",
           .Params = {{"queue", q.Name}, {"from", order->From}, {"to", order->To}},
           .Kind = "fix",
           .Fix = print::FixSpec{.Action = "repoint", .Queue = q.Name, .From = order->From, .To = order->To},
           .Serial = order->Serial});
    } else if (thorough && !answers(q.Host)) {
      nc.Problems.push_back(whyNoAnswer(ctx, q));
    }
  }
  if (withAddress == 0 && nc.Problems.empty()) {
    nc.Status = "info";
    nc.Code = "network_no_address";
  }
  // The loop leaves the last host seen, which describes the check only when exactly one queue has
  // an address.
  if (withAddress != 1) nc.Params.erase("host");
  finish(nc);

  // Printer.
  AnalysisCheck& pc = checks[4];
  pc.Code = "printer_ok";
  if (!thorough) {
    pc.Status = "info";
  } else {
    std::set<std::string> readHosts;
    int reads = 0, good = 0;
    for (const print::QueueHealth& q : selected) {
      // Queues that share a host lead to one reading, credited to the first of them. With hosts A,
      // A and B, where B is silent, reads ends at 1.
      if (q.Host.empty() || readHosts.contains(q.Host) || !answers(q.Host)) continue;
      readHosts.insert(q.Host);
      ++reads;
      Result<api::FleetReading> r = read(ctx, q.Host, 8s);
      if (!r) continue;
      ++good;
      std::string toner;
      std::vector<AnalysisProblem> ps = printerProblems(q.Name, *r, &toner);
      pc.Problems.insert(pc.Problems.end(), ps.begin(), ps.end());
      if (!toner.empty()) pc.Params["toner"] = toner;
    }
    // Tells "no printer answered" from "printers answered but none gave a status". One good
    // reading out of several is enough for a normal verdict.
    if (reads == 0) {
      pc.Status = "info";
      pc.Code = "printer_unreachable";
    } else if (good == 0) {
      pc.Status = "info";
      pc.Code = "printer_no_status";
    }
    // A toner level means something only for a single printer, so it is dropped when several were
    // read.
    if (reads != 1) pc.Params.erase("toner");
  }
  finish(pc);
  return checks;
}

// ---- reports ----------------------------------------------------------------

namespace {

json::Value linesValue(const std::vector<AnalysisCheck>& checks) {
  json::Value list = json::Value::array();
  for (const std::string& l : analysisLines(checks)) list.push_back(l);
  return list;
}

std::string targetKey(const std::string& target) {
  return target.empty() ? "todas" : target;
}

}  // namespace

// Sent for a run without problems too, with an empty list. The key depends on the target alone, so
// repeated runs on the same queue share it.
void Analysis::reportAnalysis(const std::string& target, const std::vector<AnalysisCheck>& checks) const {
  report({.Key = "analysis:" + targetKey(target),
          .Type = "analysis",
          .Queue = target,
          .Severity = "info",
          .Evidence = {{"by", "person"}, {"trigger", "analysis"}, {"problems", linesValue(checks)}}});
}

// Reports a repair under the problem's own key whether it worked or not; the error decides between
// "failed" and "done". A problem without a Fix gives an empty action.
void Analysis::reportAnalysisFix(const Error& err, const AnalysisProblem& p) const {
  api::Finding f{.Key = p.Key,
                 .Type = p.Type,
                 .Serial = p.Serial,
                 .Queue = p.Queue,
                 .Severity = "warning",
                 .Evidence = {{"queue", p.Queue}, {"by", "person"}, {"trigger", "analysis"}}};
  const print::FixSpec spec = p.Fix.value_or(print::FixSpec{});
  if (spec.Action == "repoint") {
    f.IP = spec.To;
    f.Evidence["from"] = spec.From;
    f.Evidence["to"] = spec.To;
  }
  f.Action = api::FindingAction{
      .Kind = spec.Action, .Status = err ? "failed" : "done", .Error = err ? err.Text() : std::string()};
  report(std::move(f));
}

// ---- fixes ------------------------------------------------------------------

std::optional<AnalysisProblem> Analysis::markProblem(const std::string& key, const std::string& state,
                                                     const std::string& error, std::string* target) {
  // Finds and marks the problem under one lock, and returns a copy that already carries the new
  // state. An empty result means the key is not in the current view, as happens when a new run has
  // replaced the checks. Target comes from that same view.
  std::optional<AnalysisProblem> found;
  {
    std::lock_guard lock(mu_);
    if (target) *target = view_.Target;
    for (AnalysisCheck& c : view_.Checks) {
      for (AnalysisProblem& p : c.Problems) {
        if (found || p.Key != key) continue;
        p.State = state;
        p.Error = error;
        found = p;
      }
    }
  }
  changed();
  return found;
}

// While handled is false, an empty error means "not taken, repair it here" and not success. Once
// the service has accepted the order, handled is true and the returned error is the final outcome.
Error Analysis::fixThroughService(const Context& ctx, const AnalysisProblem& p, bool* handled) {
  *handled = false;
  if (opt_.Service || !opt_.State || !opt_.State->serviceRunsHere()) return {};
  if (!opt_.RequestFix || !opt_.FixStatus) return {};
  Result<api::FixReply> reply = opt_.RequestFix(ctx, {.Key = p.Key, .Type = p.Type, .Queue = p.Queue});
  if (!reply) {
    opt_.Log.Warn("analysis: the service could not be asked; fixing here",
                  {{"key", p.Key}, {"error", reply.error().Text()}});
    return {};
  }
  if (reply->Via != "service" || !reply->Fix) return {};
  *handled = true;
  const std::string uuid = reply->Fix->UUID;
  // The default of 1.5 seconds within three minutes allows about 120 queries. The deadline uses
  // the steady clock, so setting the system time does not stretch or cut it.
  const Duration poll = opt_.Poll > Duration{0} ? opt_.Poll : Duration(1500ms);
  const SteadyTime until = std::chrono::steady_clock::now() + 3min;
  while (std::chrono::steady_clock::now() < until) {
    if (!Sleep(ctx, poll)) return ctx.Err();
    Result<api::FixOrderStatus> st = opt_.FixStatus(ctx, uuid);
    // A failed status query is not a failed repair; polling goes on until the deadline. Falling
    // back to a local repair at this stage could carry out the same fix twice.
    if (!st) continue;
    if (st->Status == "done" || st->Status == "gone") return {};
    if (st->Status == "failed")
      return NewError(st->Error.empty() ? std::string(kServiceFailedText) : st->Error);
    if (st->Status == "expired") return NewError(std::string(kServiceExpiredText));
  }
  return NewError(std::string(kServiceLateText));
}

Error Analysis::fixHere(const Context& ctx, bool asked, const AnalysisProblem& p) {
  const print::FixSpec spec = p.Fix.value_or(print::FixSpec{});
  Error err;
  // Before a queue is pointed at a new address, the printer there must show the expected serial. A
  // mismatch skips the repair but is still reported below. Without a known serial the check is
  // left out.
  if (spec.Action == "repoint" && !p.Serial.empty()) err = checkSerialAt(ctx, spec.To, p.Serial);
  if (!err) {
    // Without a State object, only an instance with opt_.Service set applies the repair directly;
    // another one returns an error.
    if (opt_.State)
      err = opt_.State->repair(ctx, spec);
    else
      err = opt_.Service ? print::FixQueue(ctx, spec) : NewError("no repair engine");
  }
  reportAnalysisFix(err, p);
  if (err) return err;
  // A failure has already returned, so only a repair that worked is recorded and followed by the
  // kick.
  if (opt_.State) {
    opt_.State->recordFix(now(), p.Type, p.Queue, !asked);
    opt_.State->kick().Send();
  }
  return {};
}

// Marks the problem as running, tries the service, then repairs here if the service did not take
// it. On failure the text stays on the problem and no new run starts, so the message is not wiped.
Error Analysis::ResolveProblem(const Context& ctx, const std::string& key) {
  std::string target;
  std::optional<AnalysisProblem> p = markProblem(key, "running", "", &target);
  if (!p) return NewError(std::string(kNotInAnalysisText));
  if (p->Kind != "fix" || !p->Fix) {
    // The lookup above has already set "running", so it must be cleared before refusing.
    markProblem(key, "", "", nullptr);
    return NewError(std::string(kNotFixableText));
  }
  bool handled = false;
  Error err = fixThroughService(ctx, *p, &handled);
  if (!handled) err = fixHere(ctx, true, *p);
  if (err) {
    markProblem(key, "failed", err.Text(), nullptr);
    return err;
  }
  markProblem(key, "done", "", nullptr);
  // Analyses the target of the view the problem came from, even if the view has changed during the
  // repair, so the result is checked afresh.
  StartAnalysis(target);
  return {};
}

// Needs a finished analysis, since the request carries its lines. Lines, target and time are taken
// under one lock so that they belong to the same view; the report and the notification follow
// after it is released.
Error Analysis::AskForHelp() {
  std::string target;
  json::Value lines;
  SysTime at{};
  {
    std::lock_guard lock(mu_);
    if (view_.State != "done") return NewError(std::string(kAnalyseFirstText));
    lines = linesValue(view_.Checks);
    at = now();
    view_.HelpAt = at;
    target = view_.Target;
  }
  report({.Key = "help_requested:" + targetKey(target),
          .Type = "help_requested",
          .Queue = target,
          .Severity = "warning",
          .Evidence = {{"by", "person"},
                       {"trigger", "analysis"},
                       {"problems", lines},
                       {"asked_at", timeutil::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(at))}}});
  changed();
  return {};
}

}  // namespace tarnel::maint
