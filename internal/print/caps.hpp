// What is known of one printer (Caps) and how one document is to be printed
// (Options): the records that the print module's readers fill and its printing
// roads take.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"

namespace tarnel::print {

// Every flag is optional: unset means nothing is known of it.
struct Caps {
  std::optional<bool> Color;
  std::optional<bool> Duplex;
  std::optional<bool> A3;
  std::optional<bool> Pin;         // takes a job password (a held job released with a PIN)
  std::vector<std::string> Sizes;  // at most 60 paper names
  std::string Model;
  std::string Driver;
  std::string Description;
  std::string URI;  // the device address of the probes, "socket://host:9100"
  std::string Bonjour;
  std::string Serial;
  std::string SecurePrint;     // the driver property that offers held printing
  std::optional<bool> Secure;  // answered over IPPS rather than plain IPP
  std::string Source;  // "driver", "ipp", "driver+ipp" or "snmp", "+snmp" appended when SNMP filled in
  SysTime ReadAt;      // in UTC; unset by default

  // True when anything but the bookkeeping is known.
  bool Known() const;
  // The JSON object: unset, empty and blank fields left out, "read_at" always.
  json::Ordered ToJson() const;
  // The JSON object as a map, without "description"; nothing when it would hold
  // two keys or fewer (a record of nothing but "source" and "read_at").
  std::optional<json::Value> Map() const;

  bool operator==(const Caps&) const = default;
};

struct Options {
  int Copies = 1;              // below 1 counts as 1
  std::optional<bool> Duplex;  // true two-sided (long edge), false one-sided, unset the queue's default
  std::optional<bool> Color;   // true colour, false monochrome, unset the queue's default
  std::string Paper;           // "A3", "A4", "A5" or empty for the queue's default
  std::string Pin;             // releases a held job at the printer; empty for an ordinary job

  bool operator==(const Options&) const = default;
};

// Each name trimmed, the empty ones dropped, in order.
std::vector<std::string> trimAll(const std::vector<std::string>& names);

// The paper names cleaned (custom sizes dropped, ".Borderless" cut, no
// repeats, at most 60) in first-seen order, and whether any of them is A3.
std::pair<std::vector<std::string>, bool> normaliseSizes(const std::vector<std::string>& names);

}  // namespace tarnel::print
