// The computer's printer queues as the print module sees them: the short list
// (Enumerate), the printer kind of a queue, whether a port reaches the network,
// and the tests that recognise the agent's own virtual-printer queues.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/print/caps.hpp"

namespace tarnel::print {

// One local printer queue.
struct Info {
  std::string Name;      // as Windows shows it
  std::string Kind;      // "virtual", "pdf", "label", "laser", "inkjet" or "unknown"
  bool Default = false;  // the default printer of the account that asked
  Caps Capabilities;     // left empty by Enumerate

  // {"Name", "Kind", "Default", "Capabilities"}
  json::Ordered ToJson() const;
  bool operator==(const Info&) const = default;
};

// The short list of queues, within 40 seconds of its own. Never an error: a
// failed or unreadable reading is an empty list.
std::vector<Info> Enumerate();

// The script of Enumerate and the reading of its answer.
std::string enumerateScript();
Result<std::vector<Info>> parseEnumerate(std::string_view out);

// The kind by the words of the queue's name and driver.
std::string KindOf(std::string_view name, std::string_view driver);
// The same, but a queue that prints to a network device is never "pdf".
std::string KindFor(std::string_view name, std::string_view driver, bool network);
// IP_, WSD-, HTTP ports, an IP address, or an address with a "_n" suffix.
bool NetworkPort(std::string_view port);

// A queue of the agent's own virtual printer, by its name; by its location or
// comment.
bool Ours(std::string_view name);
bool OursByPlace(const std::vector<std::string>& texts);

}  // namespace tarnel::print
