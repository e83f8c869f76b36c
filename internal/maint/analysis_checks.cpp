// The printing analysis's five checks along the way a document travels
// (spooler, queue, documents, network, printer), and the problems each finds.
#include <boost/asio/ip/address.hpp>
#include <set>

#include "internal/fleet/diagnose.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/maint/analysis_parts.hpp"
#include "internal/print/install_orders.hpp"
#include "internal/print/queuehealth.hpp"

namespace tarnel::maint {

using namespace std::chrono_literals;

namespace {

// Returns an empty string when the text is blank or only spaces, tabs and line ends, so callers
// can test a serial or description with empty() alone.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The key joins code and queue name, so code queue_paused on a queue named Sala gives
// "queue_paused:Sala". One queue can therefore carry several of these problems without their keys
// clashing, and ResolveProblem can find each one by its key.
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
  // Keeps a reference to the context, so the cache must not outlive the run that made it. A null
  // state is allowed: the probe then goes straight to printerAnswers.
  AnswerCache(const Context& ctx, Maintenance* state) : ctx_(ctx), state_(state) {}
  bool operator()(const std::string& host) {
    // A negative answer is remembered too, so a silent printer costs one probe per run however
    // many queues point at it.
    if (auto it = seen_.find(host); it != seen_.end()) return it->second;
    const bool ok = state_ ? state_->answers(ctx_, host) : printerAnswers(ctx_, host);
    seen_[host] = ok;
    return ok;
  }

 private:
  const Context& ctx_;
  Maintenance* state_;
  std::map<std::string, bool> seen_;
};

}  // namespace

// ---- problems ---------------------------------------------------------------

std::vector<AnalysisProblem> printerProblems(const std::string& queue, const api::FleetReading& r,
                                             std::string* toner) {
  // Alerts and error flags both feed this set, so a jam told by both gives one problem.
  std::set<std::string> codes;
  std::map<std::string, std::string> where;
  for (const api::FleetAlert& a : r.Alerts) {
    const std::string& n = a.Name;
    const std::string& g = a.Group;
    std::string code;
    // The bare names "empty" and "full" mean nothing without their group: "empty" is no_paper in
    // group input but toner_empty in group marker or supplies. In other groups they match no code.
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
    // Alerts with no code here are dropped; they neither raise a problem nor leave a description.
    if (code.empty()) continue;
    codes.insert(code);
    // The first non-blank description of a code wins; later alerts with the same code don't
    // replace it.
    if (const std::string d = trim(a.Description); !d.empty() && !where.contains(code)) where[code] = d;
  }
  // Several flags may lead to one code: no_paper and input_tray_empty both give no_paper. The
  // offline flag is the only source of printer_offline, as no alert name maps to it.
  static const std::map<std::string, std::string> flags = {{"jammed", "jam"},
                                                           {"no_paper", "no_paper"},
                                                           {"input_tray_empty", "no_paper"},
                                                           {"door_open", "door_open"},
                                                           {"no_toner", "toner_empty"},
                                                           {"output_full", "output_full"},
                                                           {"service_requested", "service_requested"},
                                                           {"offline", "printer_offline"},
                                                           {"low_toner", "toner_low"}};
  for (const std::string& e : r.Errors) {
    if (auto it = flags.find(e); it != flags.end()) codes.insert(it->second);
  }
  std::string text, emptyColour;
  bool colourSet = false;
  for (const api::FleetSupply& s : r.Supplies) {
    // Only toner with a known percentage counts; a supply without one would otherwise be
    // dereferenced empty below.
    if (s.Kind != "toner" || s.Receptacle || !s.Percent) continue;
    // Black wins wherever it stands in the list, and toner without a colour only fills a gap. With
    // uncoloured 40 followed by black 15 the text is "15"; in the reverse order it is "15" as
    // well. Other colours never set it.
    if (s.Colour == "black")
      text = std::to_string(*s.Percent);
    else if (text.empty() && s.Colour.empty())
      text = std::to_string(*s.Percent);
    // Keeps the first coloured toner at zero or below: with cyan 0 and then magenta 0, the colour
    // is cyan.
    if (!colourSet && *s.Percent <= 0 && !s.Colour.empty()) {
      emptyColour = s.Colour;
      colourSet = true;
    }
  }
  // An empty toner makes the low warning redundant, so only the stronger code stays.
  if (codes.contains("toner_empty")) codes.erase("toner_low");
  if (toner) *toner = text;
  std::vector<AnalysisProblem> out;
  // This list fixes the order of the problems, whatever order the printer gave them in. A code
  // missing from it would never be shown, so a new code added above must be added here too.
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
    if (std::string(code) == "toner_empty" || std::string(code) == "toner_low")
      p.Params["colour"] = emptyColour;
    out.push_back(std::move(p));
  }
  return out;
}

// Splits the queue's jobs into held ones and slow ones. Held jobs become a fix only when the
// printer answers; otherwise they join the slow ones in a single informative problem. A queue can
// give both problems, one of them or none.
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
  // The probe comes last, so it runs only for a queue with held jobs and an address.
  if (!stuck.empty() && !q.Host.empty() && answers(q.Host)) {
    print::FixSpec spec{.Action = "clear_jobs", .Queue = q.Name};
    // The order names the held jobs one by one, so the waiting jobs of the same queue are not part
    // of it.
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
    // Points into remain, which must not change from here until the problem is built.
    const print::Job* oldest = nullptr;
    for (const print::Job& j : remain) {
      if (j.Submitted == SysTime{}) continue;
      if (!oldest || j.Submitted < oldest->Submitted) oldest = &j;
    }
    // With no submission time in any job, the first one lends its document name and the minutes
    // are left out below.
    if (!oldest) oldest = &remain.front();
    AnalysisProblem p{
        .Key = "job_waiting:" + q.Name,
        .Type = "job_undelivered",
        .Queue = q.Name,
        .Code = "job_waiting",
        .Params = {{"queue", q.Name}, {"doc", oldest->Document}, {"count", std::to_string(remain.size())}},
        .Kind = "info"};
    // Minutes are cut, not rounded: a job sent 170 s ago shows 2.
    if (oldest->Submitted != SysTime{})
      p.Params["minutes"] =
          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(now - oldest->Submitted).count());
    out.push_back(std::move(p));
  }
  return out;
}

// The limit covers the whole reading through a derived context. Without an SNMP function the
// default settings apply. A replaced reader gets the settings as they are, while the real one gets
// them through readOptions.
Result<api::FleetReading> Analysis::read(const Context& ctx, const std::string& host, Duration limit) const {
  CancelContext c = WithTimeout(ctx, limit);
  const fleet::Settings s = opt_.SNMP ? opt_.SNMP() : fleet::Settings{};
  Result<api::FleetReading> r =
      opt_.Read ? opt_.Read(c.ctx, host, s) : fleet::Read(c.ctx, host, readOptions(s));
  c.cancel();
  return r;
}

// A failed reading, a blank serial and a different serial all give the same error, so the caller
// can go ahead only on a positive match.
Error Analysis::checkSerialAt(const Context& ctx, const std::string& address, const std::string& serial) {
  Result<api::FleetReading> r = read(ctx, address, 15s);
  if (r && !trim(r->Serial).empty() && fleet::sameSerial(r->Serial, serial)) return {};
  return Errorf("la impresora no contesta en %s con su número de serie: no se ha cambiado nada", address);
}

std::vector<AnalysisProblem> Analysis::queueProblems(const Context& ctx,
                                                     const std::vector<print::QueueHealth>& all,
                                                     const std::vector<print::QueueHealth>& selected) {
  // Duplicates are sought among all the queues, not only the selected ones; otherwise analysing a
  // single queue would miss its twin.
  const std::map<std::string, std::string> dups = print::Duplicates(all);
  std::vector<AnalysisProblem> out;
  for (const print::QueueHealth& q : selected) {
    // These tests are independent: a queue that is both offline and paused gives two problems,
    // each with its own repair order.
    if (q.Offline) out.push_back(queueProblem("queue_offline", q, {.Action = "online", .Queue = q.Name}));
    if (q.Paused) out.push_back(queueProblem("queue_paused", q, {.Action = "resume", .Queue = q.Name}));
    if (q.WSD) {
      const std::string host =
          opt_.State ? opt_.State->wsdHost(ctx, q.Name, q.Driver) : print::WSDHost(ctx, q.Name, q.Driver);
      // The repair needs an address to point the queue at, so without one no problem is raised.
      if (!host.empty())
        out.push_back(queueProblem("wsd_port", q, {.Action = "wsd_to_tcp", .Queue = q.Name, .Host = host}));
    }
    if (auto it = dups.find(q.Name); it != dups.end()) {
      AnalysisProblem p = queueProblem("duplicate_queue", q, {.Action = "remove", .Queue = q.Name});
      p.Params["orig"] = it->second;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Starts from the mildest reading, a printer that is off and that a person can switch on, and
// changes it as evidence comes in: an unresolved name, then a neighbour at the address, then a
// serial read from it.
AnalysisProblem Analysis::whyNoAnswer(const Context& ctx, const print::QueueHealth& q) {
  AnalysisProblem p{.Key = "net:" + q.Name,
                    .Type = "printer_off",
                    .Queue = q.Name,
                    .Code = "net_no_answer",
                    .Params = {{"queue", q.Name}, {"host", q.Host}},
                    .Kind = "person"};
  // An address literal is used as it stands with no lookup. A name gets 2 s, and the first address
  // found is taken.
  Result<std::string> ip = [&]() -> Result<std::string> {
    if (opt_.Resolve) return opt_.Resolve(ctx, q.Host);
    boost::system::error_code ec;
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
  // Nothing seen at the address, or a failed neighbour lookup, leaves the verdict at printer_off.
  // A MAC alone is enough to go on, even when the device is not reachable.
  if (!seen || (!seen->Reachable && seen->MAC.empty())) return p;
  Result<api::FleetReading> r = read(ctx, *ip, 6s);
  // Something is at the address, so a conflict is assumed until a serial is read. With a serial
  // the type returns to printer_off with net_ports_closed, but the kind stays technician.
  p.Type = "ip_conflict";
  p.Kind = "technician";
  if (!r || trim(r->Serial).empty()) {
    p.Code = "net_other_device";
    if (!seen->MAC.empty()) p.Params["mac"] = seen->MAC;
  } else {
    p.Type = "printer_off";
    p.Code = "net_ports_closed";
  }
  return p;
}

// Runs the checks in the order of pendingChecks, whose positions 0 to 4 are used directly below.
// The queue check fills selected, on which the documents, network and printer checks depend; when
// the queues can't be read it stays empty and those checks have nothing to go through.
std::vector<AnalysisCheck> Analysis::examine(const Context& ctx, const std::string& target, bool thorough,
                                             const std::function<void(int, const AnalysisCheck&)>& progress) {
  std::vector<AnalysisCheck> checks = pendingChecks();
  int at = 0;
  // Must be called once per check and in order, since it counts the index passed to progress. A
  // status of info set beforehand is kept; otherwise the problems decide between ok and warn.
  auto finish = [&](AnalysisCheck& c) {
    if (c.Status != "info") c.Status = c.Problems.empty() ? "ok" : "warn";
    if (progress) progress(at, c);
    ++at;
  };
  // Shared by the documents, network and printer checks, so they agree on whether a printer
  // answers.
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
  if (!all) {
    qc.Status = "info";
    qc.Code = "queues_unread";
  } else {
    for (const print::QueueHealth& q : *all) {
      // An empty target selects every analysable queue.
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
  // One moment for all queues, so ages are measured alike.
  const SysTime t = now();
  for (const print::QueueHealth& q : selected) {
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
    // The order must also match the queue's present address. Once the queue points elsewhere, the
    // order no longer raises a problem.
    auto order = std::find_if(orders.begin(), orders.end(),
                              [&](const api::Repoint& r) { return r.Queue == q.Name && r.From == q.Host; });
    // A known move is reported without probing the old address, and so also when thorough is
    // false.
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
  // The host is shown only when exactly one queue has an address. The loop overwrites it each
  // time, so with two queues it would name just the last; two queues sharing one address count as
  // two.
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
      // Queues that share an address are read once, and the problems carry the name of the first
      // of them. Silent printers are skipped here because the network check deals with them.
      if (q.Host.empty() || readHosts.contains(q.Host) || !answers(q.Host)) continue;
      readHosts.insert(q.Host);
      ++reads;
      Result<api::FleetReading> r = read(ctx, q.Host, 8s);
      // A failed reading counts in reads but not in good. With 2 reads and 0 good the code becomes
      // printer_no_status; with 1 good, the problems of that one decide the status.
      if (!r) continue;
      ++good;
      std::string toner;
      std::vector<AnalysisProblem> ps = printerProblems(q.Name, *r, &toner);
      pc.Problems.insert(pc.Problems.end(), ps.begin(), ps.end());
      if (!toner.empty()) pc.Params["toner"] = toner;
    }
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

}  // namespace tarnel::maint
