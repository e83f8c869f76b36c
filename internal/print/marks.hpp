// What a session's order loops remember between their rounds and must keep
// across sessions: the agent's holder keeps one of each for the life of the
// process and lends it to every session's loop, so that a new session (a
// switched account, a token paired again) neither repeats an order already
// taken in hand nor sends again a report the Tarnel already has.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/base/clock.hpp"

namespace tarnel::print {

// When each order was last taken in hand, by its key.
struct OrderMarks {
  std::mutex mu;
  std::map<std::string, SysTime> at;
};

// The last network-and-queues report the Tarnel took: its hash and when.
struct SentReport {
  std::mutex mu;
  std::string hash;
  SysTime at{};
};

}  // namespace tarnel::print
