// What the printing side keeps between passes of the printing loop, and the
// in-hand set with which every work item the Tarnel hands this computer (a
// print job, an output file, a data run, a data write) is claimed once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/task.hpp"
#include "internal/print/caps.hpp"
#include "internal/print/queues.hpp"

namespace tarnel::print {

// The keys of the in-hand set: a print job's or output file's uuid as it
// stands, a data run's and a data write's with these prefixes.
inline std::string dataRunKey(std::string_view uuid) {
  return "data:" + std::string(uuid);
}
inline std::string dataWriteKey(std::string_view uuid) {
  return "write:" + std::string(uuid);
}

struct printingState {
  // Guards every field below. Held only for short reads and writes, never
  // across a call to the Tarnel, a download, a printing or a PowerShell child
  // (the forced refresh of the queue list aside).
  std::mutex mu;
  std::vector<Info> local;                      // the cached list of local queues
  SysTime localAt{};                            // when local was last filled
  std::map<std::string, Caps> caps;             // by queue name, from the last capability read
  SysTime capsAt{};                             // when that read ended; unset when none has
  bool capsBusy = false;                        // a capability read is under way
  std::map<std::string, std::string> capsSent;  // by queue name: fingerprint last put into a heartbeat
  std::set<std::string> inFlight;               // the work items in hand
  std::shared_ptr<Kick> kick;                   // the running loop's wake-up; empty while none runs

  // True when key was not in hand and now is; false when it already was.
  bool claim(const std::string& key);
  // Takes key out of hand; a key that is not in hand is left alone.
  void release(const std::string& key);
};

}  // namespace tarnel::print
