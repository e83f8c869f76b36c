// One entry of the activity log: what this computer did for the Tarnel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"
#include "internal/history/job.hpp"

namespace tarnel::history {

// Kind names what the entry is about and Ref the thing it follows (a print
// job's uuid, say): a later report on the same thing replaces the entry. An
// entry without a reference is never replaced.
struct Event {
  int64_t ID = 0;
  std::string AccountID;
  std::string Kind;
  std::string Ref;
  std::string Title;
  std::string Target;
  std::string State;
  std::string Error;
  JsonMap Detail;
  SysTime At{};

  // The detail's whole number under key: an integer as it is, a fraction cut
  // toward zero, anything else 0.
  int64_t Num(std::string_view key) const;
  // The detail's text under key, or empty text.
  std::string Str(std::string_view key) const;
  // "print Invoice [DONE]", for log lines.
  std::string String() const;
  // Keys "id", "account_id", "kind", "ref", "title", "target", "state",
  // "error", "detail", "at".
  json::Ordered ToJson() const;

  bool operator==(const Event&) const = default;
};

}  // namespace tarnel::history
