// The network-and-queues report: for each printer the Tarnel wants this
// computer to account for (its queue targets), which local queues reach it,
// by which way, with which driver and in which state, and whether its host
// name resolves here. Sent a while after the session starts, then every 15
// minutes or when kicked, and only when it changed or 6 hours have passed.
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
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/print/marks.hpp"
#include "internal/print/queuehealth.hpp"

namespace tarnel::api {
class Client;
}

namespace tarnel::print {

using QueuesReader = std::function<Result<std::vector<QueueHealth>>(const Context&)>;
using NameResolver = std::function<std::vector<std::string>(const Context&, const std::string&)>;
using WSDReader =
    std::function<std::string(const Context&, const std::string& queue, const std::string& driver)>;

// The IPv4 addresses of a host name, with resolve in place of the system's
// lookup when set, within 3 seconds.
std::vector<std::string> resolveWith(const Context& ctx, const NameResolver& resolve,
                                     const std::string& name);

// How a queue reaches its printer; an empty Way: it cannot be placed.
struct QueuePlace {
  std::string Way{};  // "ipp", "wsd", "ip" or "name"
  std::string Address{};
  std::vector<std::string> Candidates{};
};
// A host name's addresses, looked up at most once per report.
using CachedLookup = std::function<std::vector<std::string>(const std::string& host)>;
QueuePlace queueAddress(const Context& ctx, const CachedLookup& lookup, const WSDReader& wsd,
                        const QueueHealth& q);
// The target a placed queue reaches: by host name first, then by address.
std::optional<api::QueueTarget> matchTarget(const std::vector<api::QueueTarget>& targets,
                                            const std::string& address,
                                            const std::vector<std::string>& candidates);

class NetQueues {
 public:
  struct Options {
    Logger Log{};
    const api::Client* Client = nullptr;  // the session's; none and no Report: nothing is sent
    // The queue targets of the held configuration.
    std::function<std::vector<api::QueueTarget>()> Targets{};
    // Replaceable operations; unset: QueueHealths, QueueDrivers, the system
    // resolver, WSDHost, the client's ReportQueues.
    QueuesReader Queues{};
    std::function<std::map<std::string, DriverInfo>(const Context&, const std::vector<QueueHealth>&)>
        Drivers{};
    NameResolver Resolve{};
    WSDReader WSD{};
    std::function<Error(const Context&, const api::QueuesReport&)> Report{};
    // Printer name -> whether it is the default, from the local printer list.
    std::function<std::map<std::string, bool>()> Defaults{};
    const Clock* Time = nullptr;  // unset: the process clock
    Duration First{0};            // the wait before the first round; 120 s when zero
    // The last report the Tarnel took; unset: the object's own.
    std::shared_ptr<SentReport> Sent{};
  };

  explicit NetQueues(Options opt);

  // The loop, until ctx ends.
  void Run(const Context& ctx);
  // Asks for a round soon; never blocks.
  void Kick();
  void netQueueTick(const Context& ctx);
  Result<std::vector<api::QueueTargetReport>> queuesReport(const Context& ctx,
                                                           const std::vector<api::QueueTarget>& targets);

 private:
  SysTime now() const;

  Options opt_;
  tarnel::Kick kick_;
  std::shared_ptr<SentReport> sent_;
};

}  // namespace tarnel::print
