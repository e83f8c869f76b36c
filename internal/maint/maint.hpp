// Queue maintenance: the state shared by the maintenance loop, its rules and
// repairs, the held jobs of the person and the window's maintenance panel.
// Every round reads the queues, sorts held jobs by whether their printer
// answers, turns what it sees into conditions and hands each to the Tarnel's
// rule for its kind: tell the Tarnel, repair at once (the service), or offer
// the repair to the person (a window). What comes and goes reaches the Tarnel
// as findings through the outbox.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/maint/findings.hpp"
#include "internal/print/fixqueue.hpp"
#include "internal/print/queuehealth.hpp"

namespace tarnel::maint {

inline constexpr const char* kHistoryFile = "maintenance-history.json";
inline constexpr std::string_view kNotPendingText = "eso ya no está pendiente";
inline constexpr std::string_view kFixRunningText = "ya se está arreglando";
inline constexpr std::string_view kNotHeldText = "ese documento ya no está esperando";
inline constexpr std::string_view kWSDWhy =
    "Windows no dice la dirección de la impresora de ese puerto WSD: pásala a TCP/IP desde Dizur";
inline constexpr std::string_view kUndeliveredWhy =
    "la impresora no recibe los trabajos: comprueba si está encendida, si ha cambiado de dirección o si otro "
    "dispositivo tiene su IP";

// One problem of one queue.
struct Condition {
  std::string Key{};   // kind ":" queue name
  std::string Kind{};  // wsd_port, queue_offline, job_stuck, job_undelivered, duplicate_queue
  print::QueueHealth Queue{};
  print::FixSpec Spec{};
  bool CanFix = false;
  std::string Why{};
  std::map<std::string, json::Value> Evidence{};
};

struct HeldJobView {
  std::string Key{};  // queue "#" job id
  std::string Queue{};
  std::string Label{};
  int64_t JobID = 0;
  std::string Document{};
  SysTime Submitted{};
  bool Ask = false;
  std::string State{};  // "", "cancelling", "failed"
  std::string Error{};
  json::Ordered ToJson() const;
  bool operator==(const HeldJobView&) const = default;
};

struct PendingFixView {
  std::string Key{};
  std::string Type{};
  std::string Queue{};
  std::string Detail{};
  bool Admin = true;
  std::string State{};  // waiting, running, failed
  std::string Error{};
  json::Ordered ToJson() const;
  bool operator==(const PendingFixView&) const = default;
};

struct FixRecord {
  SysTime At{};
  std::string Type{};
  std::string Queue{};
  bool Auto = false;
  json::Ordered ToJson() const;  // at in local time with its fraction
  static Result<FixRecord> FromJson(const json::Value& v);
  bool operator==(const FixRecord&) const = default;
};

struct QueueHealthView {
  std::string Name{};
  std::string Host{};
  std::string State{};  // ok, attention
  std::string Problem{};
  json::Ordered ToJson() const;
  bool operator==(const QueueHealthView&) const = default;
};

struct MaintenanceView {
  std::vector<PendingFixView> Pending{};
  int64_t FixedThisWeek = 0;
  std::vector<FixRecord> Recent{};
  std::vector<QueueHealthView> Queues{};
  SysTime ScannedAt{};
  bool ServiceHere = false;
  std::vector<HeldJobView> Held{};
  json::Ordered ToJson() const;
};

// Whether the printer at host takes a TCP connection on a printing port
// (9100, 631, 515 in that order, each dial bounded by `each`).
bool printerAnswers(const Context& ctx, const std::string& host);
bool printerAnswersOn(const Context& ctx, const std::string& host, const std::vector<int>& ports,
                      Duration each);
// host:port, with an IPv6 literal in brackets.
std::string dialAddress(const std::string& host, int port);

// Whether a paired service wrote its status in folder (empty: the default
// one) less than 15 minutes before now.
bool serviceStatusFresh(const std::filesystem::path& folder, SysTime now);

// Whether the analysis and the held-job tracker look at a queue: not a
// connection to another computer's queue, not ours, not a PDF or virtual one.
bool analysable(const print::QueueHealth& q);

// The same person: trimmed, lower-case, after the last backslash, before the
// first "@", equal and not empty.
bool sameUser(std::string_view a, std::string_view b);
// The account this process runs as (USERNAME, then USER, where the platform
// gives no better answer).
std::string processUser();

// The Spanish text of an offered repair.
std::string fixDetail(const Condition& c);
// The finding's severity for a condition.
std::string severityOf(const Condition& c);

class Maintenance {
 public:
  using QueuesReader = std::function<Result<std::vector<print::QueueHealth>>(const Context&)>;
  using Fixer = std::function<Error(const Context&, const print::FixSpec&)>;

  struct Options {
    std::filesystem::path Dir{};  // configuration folder (the history file); empty: memory only
    Logger Log{};
    bool Service = false;
    const Clock* Time = nullptr;
    Outbox* Findings = nullptr;
    // The Tarnel's maintenance record, or none.
    std::function<std::optional<api::MaintenanceConfig>()> Rules{};
    // Whether the agent has a session now; unset: yes.
    std::function<bool()> HasSession{};
    std::function<void()> Changed{};
    // A new held job for the window ("held-job").
    std::function<void(const HeldJobView&)> Announce{};
    // Folder of the service status file; empty: its default.
    std::filesystem::path StatusDir{};
    // The window's elevation hook; unset where no prompt can be raised.
    print::ElevateFunc Elevate{};

    // Replaceable operations; unset: the real ones.
    QueuesReader Queues{};  // print::QueueHealths
    Fixer Fix{};            // print::FixQueue
    Fixer Elevated{};       // print::fixElevated through Elevate
    std::function<std::string(const Context&, const std::string& queue, const std::string& driver)> WSDHost{};
    std::function<bool(const Context&, const std::string& host)> Reach{};                 // printerAnswers
    std::function<bool()> ServiceHere{};                                                  // serviceRunsHere
    std::function<Error(const Context&, const std::string& queue, int64_t id)> Cancel{};  // print::CancelJob
    std::string Me{};        // the session user; empty: processUser()
    Duration FirstDelay{0};  // 90 s when zero
    Duration Every{0};       // 10 min when zero
  };

  explicit Maintenance(Options opt);
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // runMaintenance: the first round after the first delay or a kick, then
  // every period or kick, until ctx ends.
  void Run(const Context& ctx);
  // maintTick: one round.
  void Tick(const Context& ctx);
  // maintKick / CheckQueuesNow.
  Kick& kick() { return kick_; }
  void CheckQueuesNow() { kick_.Send(); }

  std::vector<print::QueueHealth>& sortHeldJobs(const Context& ctx, std::vector<print::QueueHealth>& queues);
  std::vector<Condition> conditions(const Context& ctx, const std::vector<print::QueueHealth>& queues);
  void handleCondition(const Context& ctx, std::string_view mode, const Condition& c);

  Error RunPendingFix(const Context& ctx, const std::string& key);
  void SnoozeFix(const std::string& key);
  void recordFix(SysTime at, const std::string& type, const std::string& queue, bool automatic);
  MaintenanceView maintenanceView();

  void updateHeld(const std::vector<print::QueueHealth>& queues);
  void KeepTrying(const std::string& key);
  Error CancelHeldJob(const Context& ctx, const std::string& key);
  std::string sessionUser() const;

  bool serviceRunsHere() const;
  // The queues of the last successful scan, after the held jobs were sorted.
  std::vector<print::QueueHealth> lastScan();
  std::vector<FixRecord> history();

  // The operations the printing analysis shares with the loop: the
  // replaceable ones when set, else the real ones.
  bool service() const { return opt_.Service; }
  Result<std::vector<print::QueueHealth>> readQueues(const Context& ctx) const;
  std::string wsdHost(const Context& ctx, const std::string& queue, const std::string& driver) const;
  bool answers(const Context& ctx, const std::string& host) const;
  // The repair in this process: directly in the service, else through the
  // elevated helper.
  Error repair(const Context& ctx, const print::FixSpec& spec) const;

 private:
  SysTime now() const;
  void loadLocked();
  void changed() const;
  void report(api::Finding f) const;

  const Options opt_;
  Kick kick_;
  std::mutex mu_;  // every field below
  bool loaded_ = false;
  std::vector<print::QueueHealth> last_;
  SysTime lastScan_{};
  std::map<std::string, PendingFixView> pending_;
  std::map<std::string, print::FixSpec> specs_;
  std::map<std::string, SysTime> retryAt_;
  std::map<std::string, SysTime> snoozed_;
  std::vector<FixRecord> history_;
  struct Held {
    std::vector<HeldJobView> jobs;
    std::set<std::string> notified;
    std::map<std::string, SysTime> kept;
  } held_;
};

}  // namespace tarnel::maint
