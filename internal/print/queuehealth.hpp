// The health of the computer's print queues, read in one snapshot: the port
// and printer address behind each queue, its driver, whether Windows holds it
// offline or paused, WSD ports and the IPP class driver, shared connections,
// and the jobs stuck or undelivered for ten minutes. Beside it, the small
// judgements the maintenance, the Tarnel's operations and the report make
// about queues. The Windows questions and the reading of their answers are
// kept apart, so that every reading runs over fixtures.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::print {

// A job held or retrying for at least ten minutes.
struct StuckJob {
  int64_t ID = 0;
  std::string Status{};
  SysTime Submitted{};
  json::Ordered ToJson() const;  // {"id","status","submitted"}
  bool operator==(const StuckJob&) const = default;
};

// One job of a queue; Submitted is the zero time when Windows' text was unreadable.
struct Job {
  int64_t ID = 0;
  std::string Status{};
  std::string Document{};
  std::string User{};
  SysTime Submitted{};
  json::Ordered ToJson() const;  // {"id","status","document"?,"user"?,"submitted"}
  bool operator==(const Job&) const = default;
};

struct QueueHealth {
  std::string Name{};
  std::string Host{};  // the port's printer address, trimmed
  std::string Port{};
  std::string Driver{};
  bool Offline = false;
  std::string Status{};  // the printer status code as text
  bool WSD = false;
  bool IPPClass = false;
  std::vector<StuckJob> StuckJobs{};
  std::vector<StuckJob> Undelivered{};
  bool Remote = false;  // a connection to another computer's shared queue
  bool Paused = false;
  std::vector<Job> Jobs{};

  // Every key but "name" left out when empty or false.
  json::Ordered ToJson() const;
};

struct DriverInfo {
  std::string Name{};
  std::string Version{};  // dotted, four parts; empty when unknown
  bool operator==(const DriverInfo&) const = default;
};

// The scripts of the readings.
std::string queuesScript();
std::string portsScript();
std::string jobsScript();
std::string wsdDevicesScript();
std::string spoolerScript();
std::string driversScript();

// All queues now, within 60 seconds. Only a failed queue query is an error.
Result<std::vector<QueueHealth>> QueueHealths(const Context& ctx);
// The three answers read at the given time; never fails.
std::vector<QueueHealth> ParseWindowsQueues(std::string_view queues, std::string_view ports,
                                            std::string_view jobs, SysTime now);

struct HeldState {
  bool Held = false;
  bool Retrying = false;
};
HeldState Held(std::string_view status);
// A JSON number as its shortest decimal, a text as it stands, else "".
std::string statusText(const json::Value& v);
bool IPPClassDriver(std::string_view driver);
// Duplicate queue name -> the name of the queue it copies.
std::map<std::string, std::string> Duplicates(const std::vector<QueueHealth>& queues);

// The printer address behind a WSD queue, from the WSD devices Windows sees
// (30 seconds); empty when none can be told apart.
std::string WSDHost(const Context& ctx, const std::string& queue, const std::string& driver);
std::string PickWSDHost(std::string_view queue, std::string_view driver, std::string_view devices);

Result<bool> SpoolerRunning(const Context& ctx);

// A PowerShell JSON answer as rows: empty is none, "[" an array, else one
// object; anything unreadable is none.
std::vector<json::Value> jsonList(std::string_view out);

// Queue name -> its driver and that driver's version (30 seconds); a failed
// query leaves the versions empty.
std::map<std::string, DriverInfo> QueueDrivers(const Context& ctx, const std::vector<QueueHealth>& queues);
std::map<std::string, DriverInfo> queueDriversFrom(std::string_view drivers_out,
                                                   const std::vector<QueueHealth>& queues);
std::string WindowsDriverVersion(uint64_t v);

}  // namespace tarnel::print
