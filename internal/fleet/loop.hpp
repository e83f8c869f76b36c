// The fleet loop: on the Tarnel's schedule it sweeps the local networks and
// posts what it found, reads every listed printer and posts the readings,
// asks each printer once a day whether it prints without a driver, and hands
// every read to the diagnosis. One Fleet lives as long as the agent; each
// session runs its loop with the session's posts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/fleet/diagnose.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/fleet/sweep.hpp"
#include "internal/netdiag/netdiag.hpp"

namespace tarnel::fleet {

// The Tarnel's fleet record, as the loop reads it.
struct Config {
  bool Active = false;
  std::vector<std::string> Ranges;
  int64_t SweepMinutes = 0;  // 0 or less: 360
  int64_t ReadMinutes = 0;   // 0 or less: 15
  std::vector<Target> Printers;
  std::string ReadNow;  // RFC 3339; each new instant asks for one read
};

struct FoundReply {
  int64_t Found = 0, New = 0, Moved = 0;
};

// The session's posts to the Tarnel.
struct Posts {
  std::function<Result<FoundReply>(const Context&, const std::vector<Found>&)> Found;
  std::function<Error(const Context&, const std::vector<Reading>&)> Readings;
};

}  // namespace tarnel::fleet
namespace tarnel::api {
class Client;
struct FleetConfig;
}  // namespace tarnel::api
namespace tarnel::fleet {

// The Tarnel's own forms: its fleet record, and the posts of a session's client
// (which must outlive the posts).
Config ConfigOf(const api::FleetConfig& c);
Posts ClientPosts(const api::Client& client);

// Whether read_now asks for a read: a valid instant later than the one served.
std::pair<SysTime, bool> readNowDue(std::string_view text, SysTime served);

inline constexpr size_t kBatch = 100;
inline constexpr size_t kMaxPending = 480;

class Fleet {
 public:
  struct Options {
    std::function<std::optional<fleet::Config>()> Config;  // absent: no fleet record
    std::function<Settings()> SNMP;                        // the agent's SNMP settings
    std::function<void(const Finding&)> ReportFinding;
    // The post failed because this computer is disconnected.
    std::function<bool(const Error&)> IsDisconnected;
    std::function<void()> Disconnected;
    // A sweep was accepted (the service refreshes its status file).
    std::function<void()> SweepAccepted;
    Logger Log;
    const Clock* Time = nullptr;  // the process clock when null
    Duration Tick = std::chrono::seconds(60);
    Duration Settle = std::chrono::seconds(3);  // 0 or less: 3 s
    Duration SweepDeadline = std::chrono::minutes(10);
    // The real operations unless set (tests).
    std::function<DiscoverResult(const Context&, const std::vector<Prefix>&, const DiscoverOptions&)>
        Discover;
    std::function<Result<Reading>(const Context&, const std::string&, const ReadOptions&)> Read;
    // The driverless probe; none when unset (the print module gives it).
    std::function<std::optional<bool>(const Context&, const std::string&)> Probe;
    netdiag::Lookup Neighbour;
    std::function<std::vector<Prefix>()> LocalPrefixes;
  };

  explicit Fleet(Options o);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // The loop of one session: a round at once, then one per tick or kick
  // (after the settle time), until ctx ends.
  void Run(const Context& ctx, const Posts& posts);
  // One round.
  void Tick(const Context& ctx, const Posts& posts);
  // Asks for a round (a configuration with read_now arrived).
  void Kick();
  // Printers in the last accepted sweep; absent before one.
  std::optional<int64_t> FoundCount() const;
  size_t Pending() const;
  // Cancels and joins the driverless probes; the Fleet does nothing more after.
  void Close();

  std::optional<bool> driverlessFor(const Reading& r);
  void keepPending(std::vector<Reading> readings);

 private:
  struct DriverlessSeen {
    std::optional<bool> value;
    SysTime due{};
  };
  SysTime now() const;
  void sweep(const Context& ctx, const Posts& posts, const Config& cfg);
  void read(const Context& ctx, const Posts& posts, const Config& cfg);
  void postFailed(const char* what, const Error& err);

  Options o_;
  TaskGroup probes_;
  tarnel::Kick kick_;
  mutable std::mutex mu_;
  bool closed_ = false;
  SysTime lastSweep_{}, lastRead_{}, readNowServed_{};
  std::optional<int64_t> found_;
  std::vector<Reading> pending_;
  std::map<std::string, DriverlessSeen> driverless_;
  std::map<std::string, bool> probing_;
  Diagnosis diag_;
};

}  // namespace tarnel::fleet
