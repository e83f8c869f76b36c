// The fleet diagnosis: where each serial was last found, missed printers,
// failed reads, and the pure decision that explains a silent printer.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/fleet/found.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/netdiag/netdiag.hpp"

namespace tarnel::fleet {

// A printer the Tarnel lists for reading (its fleet record's entry).
struct Target {
  std::string Serial;
  std::string Host;
  std::map<std::string, std::string> Extra;  // name -> OID
  std::string Mac;

  bool operator==(const Target&) const = default;
};

// A finding of the fleet, as the findings outbox takes it.
struct Finding {
  std::string Key;  // type ":" serial key
  std::string Type;
  std::string Serial;
  std::string IP;
  std::string Severity;
  std::map<std::string, json::Value> Evidence;

  bool operator==(const Finding&) const = default;
};

// ASCII digits and letters, the letters lower-cased.
std::string serialKey(std::string_view serial);
// Whether two serial numbers name the same printer.
bool sameSerial(std::string_view a, std::string_view b);

// Everything the decision looks at.
struct DiagnoseInput {
  Target target;
  bool serialConflict = false;
  Reading reading;
  std::string seenMAC;  // normalised, may be empty
  bool reachable = false;
  std::string expectedMAC;  // normalised, may be empty
  std::optional<std::string> newIP;
  std::optional<SysTime> lastOK;
};
// The finding for a silent or conflicting printer; an empty Type when there is
// nothing to report.
Finding diagnose(const DiagnoseInput& in);

// The diagnosis state, guarded by its own lock (never held across the
// network lookup or a report).
class Diagnosis {
 public:
  using Report = std::function<void(const Finding&)>;

  // After the Tarnel accepted a sweep: remembers where each serial was seen
  // and reports printers missed by exactly two sweeps in a row.
  void rememberSweep(const std::vector<Target>& printers, const std::vector<Found>& found, SysTime now,
                     const Report& report);
  // After every read of a listed printer.
  void diagnoseRead(const Context& ctx, const Error& readErr, const Target& target, const Reading& reading,
                    SysTime now, const netdiag::Lookup& neighbour, const Report& report);

 private:
  struct TargetDiag {
    int fails = 0;
    std::optional<SysTime> lastOK;
  };
  std::mutex mu_;
  std::map<std::string, std::string> macs_;
  std::map<std::string, std::string> lastFound_;
  std::map<std::string, int> missed_;
  std::map<std::string, TargetDiag> diag_;
};

}  // namespace tarnel::fleet
