// The agent's view of this computer's queues: the cached list, the slower
// capability read beside it, which queues are shared with the Tarnel, and the
// printers part of the heartbeat. One object lives as long as the agent; it
// owns the printing state (the in-hand set and the loop's kick included).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/notice/notice.hpp"
#include "internal/print/queues.hpp"
#include "internal/print/state.hpp"

namespace tarnel::config {
class File;
}

namespace tarnel::print {

// The queue names shared with the Tarnel (a name is shared when its flag is true).
using SharedSet = std::map<std::string, bool>;

// 16 lower-case hex digits of the SHA-256 of the capabilities without their
// bookkeeping (source, read time); empty when they cannot be encoded.
std::string capsFingerprint(const Caps& c);

class Printers {
 public:
  struct Params {
    Logger Log{};
    bool Service = false;
    config::File* Cfg = nullptr;
    // The Tarnel's held configuration, or none.
    std::function<std::shared_ptr<const api::Config>()> Remote{};
    // Replaces the backend's Enumerate; while replaced, no capability read runs.
    std::function<std::vector<Info>()> Enumerate{};
    // Unset: the backend's EnumerateWithCaps.
    std::function<std::vector<Info>()> EnumerateWithCaps{};
    std::function<void()> Changed{};
    std::function<void()> KickHeartbeat{};
    Duration ListAge = std::chrono::minutes(10);
    Duration CapsAge = std::chrono::hours(6);
  };
  explicit Printers(Params p);
  // Waits for a capability read under way.
  ~Printers();
  // The same, for an owner that stops using it but keeps it: nothing it
  // started runs after this returns (a later read may start again).
  void Settle();
  Printers(const Printers&) = delete;
  Printers& operator=(const Printers&) = delete;

  printingState& State() { return st_; }
  // Callers that arrive during an enumeration wait for it and share its
  // result, unless forced.
  std::vector<Info> localPrinters(bool force);
  // Starts a capability read in a task of its own when one is due; returns at once.
  void maybeReadCaps(bool force);
  std::optional<SharedSet> sharedPrinters();
  SharedSet serviceSharedPrinters();
  // A notice for each shared queue that would receive a held-job code in the
  // clear, away from this network: from the kept list and capabilities, no
  // printer is read.
  std::vector<notice::Notice> pinNotices();
  // The heartbeat's printers (none: null). The capabilities of a queue go in
  // when they changed since the last heartbeat the Tarnel accepted.
  std::optional<std::vector<api::PrinterInfo>> heartbeatPrinters();
  // The heartbeat built last reached the Tarnel (or not): only then do its
  // capabilities count as sent.
  void heartbeatSent(bool accepted);
  Error SetPrinterShared(std::string_view name, bool shared);
  void RedetectPrinters();
  // The queue's own capabilities when known, else those of the last read;
  // the caller holds State().mu.
  Caps capsFor(const Info& q);

 private:
  Params p_;
  printingState st_;
  std::map<std::string, std::string> pendingSent_;  // under st_.mu: fingerprints of the last body
  TaskGroup tasks_;
};

// The backend's settings from config.json: the PDF program and SNMP.
void applyPrintingSettings(const config::File& cfg);

}  // namespace tarnel::print
