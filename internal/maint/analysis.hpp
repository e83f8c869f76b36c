// The printing analysis: why a document does not print, for one queue or all.
// Five checks along the way a document travels (spooler, queue, documents,
// network, printer), each problem with a kind that says who can solve it; the
// person's fixes (through the service when one runs here) and help requests;
// the Spanish lines sent to the Tarnel. Beside it, the two loops that act on
// the Tarnel's orders: repoints (a printer that moved) and, in the service,
// fix orders (a person's fix handed over by the Tarnel). Every outside read
// is a function value, so that every check runs over scenarios.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/api/fleet_records.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/fleet/snmp.hpp"
#include "internal/maint/findings.hpp"
#include "internal/maint/maint.hpp"
#include "internal/netdiag/netdiag.hpp"
#include "internal/print/fixqueue.hpp"
#include "internal/print/marks.hpp"

namespace tarnel::maint {

inline constexpr std::string_view kNotInAnalysisText = "eso ya no está en el análisis: vuelve a analizar";
inline constexpr std::string_view kNotFixableText = "esto no se arregla desde el equipo";
inline constexpr std::string_view kAnalyseFirstText =
    "analiza primero: el aviso lleva lo que se ha comprobado";
inline constexpr std::string_view kServiceFailedText = "el servicio no ha podido arreglarlo";
inline constexpr std::string_view kServiceExpiredText =
    "el servicio de este equipo no lo ha cogido a tiempo: vuelve a intentarlo";
inline constexpr std::string_view kServiceLateText =
    "el servicio de este equipo no ha terminado: mira el resultado en unos minutos";
inline constexpr std::string_view kRepointSkippedText =
    "la impresora no contesta desde este equipo en la dirección nueva con su número de serie";

using ParamMap = std::map<std::string, std::string>;

struct AnalysisProblem {
  std::string Key{};
  std::string Type{};
  std::string Queue{};
  std::string Code{};
  ParamMap Params{};
  std::string Kind{};   // fix, person, technician, info
  std::string State{};  // "", running, done, failed
  std::string Error{};
  // Never in JSON: the repair order (kind "fix" only) and, for a moved
  // printer, the serial it must show at its new address.
  std::optional<print::FixSpec> Fix{};
  std::string Serial{};
  json::Ordered ToJson() const;
};

struct AnalysisCheck {
  std::string ID{};      // spooler, queue, documents, network, printer
  std::string Status{};  // pending, running, ok, warn, info
  std::string Code{};
  ParamMap Params{};
  std::vector<AnalysisProblem> Problems{};
  json::Ordered ToJson() const;
};

struct AnalysisView {
  std::string State{};  // idle, running, done
  std::string Target{};
  std::vector<AnalysisCheck> Checks{};  // null in JSON when idle
  SysTime At{};
  SysTime HelpAt{};
  bool Service = false;
  json::Ordered ToJson() const;
};

struct AnalysisTarget {
  std::string Name{};
  std::string Label{};
  bool operator==(const AnalysisTarget&) const = default;
  // The page's form: {"name", "label"}.
  json::Ordered ToJson() const;
};

// The Spanish line of one problem, and those of a run (at most 12).
std::string problemLine(const AnalysisProblem& p);
std::vector<std::string> analysisLines(const std::vector<AnalysisCheck>& checks);

// The problems of a printer's reading, and its toner text.
std::vector<AnalysisProblem> printerProblems(const std::string& queue, const api::FleetReading& r,
                                             std::string* toner);
// The problems of the documents of one queue; answers tells whether its
// printer answers.
std::vector<AnalysisProblem> documentProblems(const std::function<bool(const std::string&)>& answers,
                                              SysTime now, const print::QueueHealth& q);

// The key of a moved printer's problem and finding.
std::string movedKey(const std::string& serial, const std::string& queue);

// The reader's options with these SNMP settings.
fleet::ReadOptions readOptions(const fleet::Settings& s);

using PrinterReader =
    std::function<Result<api::FleetReading>(const Context&, const std::string& host, const fleet::Settings&)>;

class Analysis {
 public:
  struct Options {
    Logger Log{};
    bool Service = false;
    const Clock* Time = nullptr;
    Outbox* Findings = nullptr;
    Maintenance* State = nullptr;  // queues, reachability, repairs, history, kick
    std::function<void()> Changed{};
    std::function<std::vector<api::Repoint>()> Repoints{};  // repointsWanted
    std::function<fleet::Settings()> SNMP{};                // snmpSettings

    // Replaceable operations; unset: the real ones.
    std::function<Result<bool>(const Context&)> Spooler{};  // print::SpoolerRunning
    PrinterReader Read{};                                   // fleet::Read
    netdiag::Lookup Neighbour{};                            // netdiag::Neighbour
    std::function<Result<std::string>(const Context&, const std::string& host)> Resolve{};
    // The Tarnel's fix calls; unset or null: no path through the service.
    std::function<Result<api::FixReply>(const Context&, const api::FixRequest&)> RequestFix{};
    std::function<Result<api::FixOrderStatus>(const Context&, const std::string& uuid)> FixStatus{};
    Duration Poll{0};  // 1.5 s when zero
  };

  explicit Analysis(Options opt);
  ~Analysis();
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // The window's calls.
  std::vector<AnalysisTarget> AnalysisTargets(const Context& ctx);
  void StartAnalysis(const std::string& target);
  void ResetAnalysis();
  Error ResolveProblem(const Context& ctx, const std::string& key);
  Error AskForHelp();
  AnalysisView analysisView();

  // The five checks; thorough false leaves out the printer reading and the
  // diagnosis of a silent printer.
  std::vector<AnalysisCheck> examine(const Context& ctx, const std::string& target, bool thorough,
                                     const std::function<void(int, const AnalysisCheck&)>& progress);
  Error checkSerialAt(const Context& ctx, const std::string& address, const std::string& serial);
  Error fixHere(const Context& ctx, bool asked, const AnalysisProblem& p);
  AnalysisProblem whyNoAnswer(const Context& ctx, const print::QueueHealth& q);
  std::vector<AnalysisProblem> queueProblems(const Context& ctx, const std::vector<print::QueueHealth>& all,
                                             const std::vector<print::QueueHealth>& selected);
  // Waits for the running run, for tests and shutdown.
  void Wait();

 private:
  SysTime now() const;
  void changed() const;
  void report(api::Finding f) const;
  void reportAnalysis(const std::string& target, const std::vector<AnalysisCheck>& checks) const;
  void reportAnalysisFix(const Error& err, const AnalysisProblem& p) const;
  Result<api::FleetReading> read(const Context& ctx, const std::string& host, Duration limit) const;
  std::optional<AnalysisProblem> markProblem(const std::string& key, const std::string& state,
                                             const std::string& error, std::string* target);
  // handled false: the fix is to be made here.
  Error fixThroughService(const Context& ctx, const AnalysisProblem& p, bool* handled);

  const Options opt_;
  std::mutex mu_;  // the fields below
  AnalysisView view_;
  CancelFunc cancel_;
  uint64_t seq_ = 0;
  std::unique_ptr<TaskGroup> runs_;
};

// The Tarnel's repoint orders, carried out by every session.
class Repoints {
 public:
  struct Options {
    Logger Log{};
    bool Service = false;
    Outbox* Findings = nullptr;
    std::function<std::vector<api::Repoint>()> Wanted{};  // repointsWanted
    std::function<fleet::Settings()> SNMP{};
    std::function<bool()> ServiceHere{};  // a service runs on this computer (a window's process only)
    std::function<void()> ReadCaps{};     // a forced capability read
    const Clock* Time = nullptr;
    // Replaceable operations; unset: the real ones.
    PrinterReader Read{};
    // The move: print::Repoint in the service, the elevated helper in a window.
    std::function<Error(const Context&, const api::Repoint&)> Move{};
    Duration Every{0};  // 5 min when zero
    // When each move was last tried; unset: the object's own.
    std::shared_ptr<print::OrderMarks> Attempts{};
  };
  explicit Repoints(Options opt);

  void Run(const Context& ctx);
  void Tick(const Context& ctx);

 private:
  void reportMoved(const api::Repoint& r, const std::string& status, const std::string& error) const;
  const Options opt_;
  const std::shared_ptr<print::OrderMarks> attempts_;
};

// The service's fix orders: each examined once, repaired when still there.
class FixOrders {
 public:
  struct Options {
    Logger Log{};
    bool Service = false;
    Analysis* Analyser = nullptr;
    std::function<std::vector<api::FixOrder>()> Wanted{};  // fixOrdersWanted
    // The answer to the Tarnel; unset: no session, nothing done.
    std::function<Error(const Context&, const std::string& uuid, const std::string& status,
                        const std::string& error)>
        Report{};
    const Clock* Time = nullptr;
    Duration Every{0};  // 60 s when zero
    // When each order was taken in hand; unset: the object's own.
    std::shared_ptr<print::OrderMarks> Handled{};
  };
  explicit FixOrders(Options opt);

  void Run(const Context& ctx);
  void Tick(const Context& ctx);
  Kick& kick() { return kick_; }
  // (status, error text)
  std::pair<std::string, std::string> serveFixOrder(const Context& ctx, const api::FixOrder& o);

 private:
  SysTime now() const;
  const Options opt_;
  Kick kick_;
  const std::shared_ptr<print::OrderMarks> handled_;
};

}  // namespace tarnel::maint
