// The full list of this computer's queues with what each can do: first what
// the Windows driver says (one PowerShell script for all queues), then, for a
// queue with a network host, what the printer itself says over IPP and, when
// still without a serial number, over SNMP.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/print/caps.hpp"
#include "internal/print/queues.hpp"

namespace tarnel::print {

// A driver property of a queue.
struct winProperty {
  std::string PropertyName;
  json::Value Value;
};

// One row of the capability script's answer, its keys as the script writes them.
struct winPrinter {
  std::string Name, DriverName, PortName, Location, Comment, Type;
  bool Default = false;  // the script writes none: the flag comes from Enumerate
  std::string PrinterHostAddress, PortDescription, PortMonitor;
  std::optional<bool> SnmpEnabled;
  std::string SnmpCommunity;
  std::vector<std::string> Addresses;  // what a WSD port's registry keys hold
  std::optional<bool> Color;
  std::string DuplexingMode, PaperSize;
  std::optional<bool> SupportsColor, CanDuplex, IsValid;
  std::vector<std::string> PaperSizes;
  json::Value Properties;  // as written: a list of properties, one property, or nothing

  static Result<winPrinter> FromJson(const json::Value& v);

  // What the driver says the printer can do (Source "driver").
  Caps capsOf() const;
  // The printer's network host: the port's address, else the first IPv4
  // address in the port name or the WSD hints; empty when it has none.
  std::string host() const;
  std::vector<winProperty> properties() const;
};

// The capability script, one PowerShell run for every queue.
const std::string& capabilityScript();
// Its answer: empty is no rows, "{" one row, else an array of rows.
Result<std::vector<winPrinter>> parseWindowsPrinters(std::string_view out);

// The queues with their capabilities, within 90 seconds of its own. Never an
// error: a failed capability script gives the queues of Enumerate without
// capabilities, and a printer that does not answer keeps the driver's.
std::vector<Info> EnumerateWithCaps();

}  // namespace tarnel::print
