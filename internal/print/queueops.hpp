// The Tarnel's one-off queue operations (point a queue at its printer's
// current address, have it find the printer by network name, remove a queue
// that copies another): each is compared with the queues as they are now and
// becomes one repair, nothing to do, or a reason to leave the queue alone.
// The service repairs at once; a person's process tells the Tarnel that the
// operation waits, and repairs with administrator rights when the person
// runs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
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
#include "internal/fleet/reading.hpp"
#include "internal/print/fixqueue.hpp"
#include "internal/print/install_helper.hpp"
#include "internal/print/netqueue.hpp"

namespace tarnel::api {
class Client;
}

namespace tarnel::print {

inline constexpr std::string_view kOpNotPendingText = "eso ya no está pendiente";
inline constexpr std::string_view kOpRunningText = "ya se está haciendo";
inline constexpr std::string_view kAlreadySoText = "ya estaba así";

// Whether the printer at address answers over SNMP with this serial, within
// 15 seconds; read replaces the SNMP read when set.
using PrinterReader =
    std::function<Result<fleet::Reading>(const Context&, const std::string& host, const fleet::ReadOptions&)>;
Error checkSerialAt(const Context& ctx, const std::string& address, const std::string& serial,
                    const PrinterReader& read = {});

// One waiting operation as the window shows it.
struct PendingOperationView {
  std::string UUID{};
  std::string Kind{};
  std::string Queue{};
  std::string What{};
  std::string State{};  // "waiting", "running" or "failed"
  std::string Error{};
  json::Ordered ToJson() const;  // {"uuid","kind","queue","what","state","error"?}
};

// The sentence that tells the person what an operation will do.
std::string operationLine(const api::Operation& op);

// Where the operations stand: kept by the agent's holder for the life of the
// process, so that a new session neither answers again what an earlier one
// answered nor forgets what waits for the person. One lock for the four
// tables.
struct OperationTables {
  struct Waiting {
    api::Operation Op;
    FixSpec Fix;
  };
  std::mutex mu;
  std::map<std::string, SysTime> handled;     // answered, by uuid
  std::map<std::string, Waiting> waiting;     // waiting for the person
  std::set<std::string> running;              // the person runs it now
  std::map<std::string, std::string> failed;  // the person's last attempt was declined
};

class Operations {
 public:
  using Sender = std::function<Error(const Context&, const std::string& uuid, const std::string& status,
                                     const std::string& error, const std::string& detail)>;
  using Fixer = std::function<Error(const Context&, const FixSpec&)>;

  struct Options {
    Logger Log{};
    const api::Client* Client = nullptr;  // the session's
    // The operations of the held configuration.
    std::function<std::vector<api::Operation>()> Wanted{};
    // Replaceable operations; unset: the client's ReportOperation,
    // QueueHealths, FixQueue, fixElevated through Elevate, the system
    // resolver, the SNMP serial check.
    Sender Report{};
    QueuesReader Queues{};
    Fixer Fix{};
    Fixer Elevated{};
    NameResolver Resolve{};
    std::function<Error(const Context&, const std::string& address, const std::string& serial)> CheckSerial{};
    // The window's elevation hook; unset in the service and headless.
    ElevateFunc Elevate{};
    // Whether a person must run the repairs; unset: not Service.
    std::function<bool()> Person{};
    bool Service = false;
    // Something the window shows changed; the network-and-queues report
    // should look again.
    std::function<void()> Changed{}, KickReport{};
    const Clock* Time = nullptr;
    // Unset: the object's own.
    std::shared_ptr<OperationTables> Tables{};
  };

  explicit Operations(Options opt);

  // The loop: a pass at once, then every minute or when kicked.
  void Run(const Context& ctx);
  void Kick();
  void opTick(const Context& ctx);

  struct Prepared {
    std::optional<FixSpec> Fix;
    std::string Skip;
    Error Err;
  };
  Prepared prepareOperation(const Context& ctx, const api::Operation& op);
  Error applyOpFix(const Context& ctx, const FixSpec& spec);

  std::vector<PendingOperationView> pendingOperationViews();
  // The person runs a waiting operation (the window gives it 10 minutes).
  Error RunPendingOperation(const Context& ctx, const std::string& uuid);

 private:
  using Waiting = OperationTables::Waiting;
  Sender sender() const;
  void waitForPerson(const Context& ctx, const Sender& send, const Waiting& w);
  void answerOperation(const Context& ctx, const Sender& send, const std::string& status,
                       const std::string& error, const api::Operation& op, const std::string& detail);
  bool person() const;
  SysTime now() const;
  void changed() const;
  void kickReport() const;

  Options opt_;
  tarnel::Kick kick_;
  const std::shared_ptr<OperationTables> t_;
};

}  // namespace tarnel::print
