// A mirrored intake job of the Tarnel, as the local store keeps it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"

namespace tarnel::history {

// A JSON object as a map from text to any JSON value.
using JsonMap = std::map<std::string, json::Value>;

struct Job {
  std::string UUID;
  std::string AccountID;
  std::string Status;
  std::string FileName;
  int64_t Bytes = 0;
  std::string SHA256;
  std::string Source;
  std::string SourceRef;
  std::string ChannelUUID;
  std::string ChannelName;
  std::string Message;
  std::string Error;
  JsonMap Result;
  std::vector<JsonMap> Steps;
  SysTime ReceivedAt{};
  SysTime FinishedAt{};
  SysTime UpdatedAt{};

  // Every field under its own name, times as RFC 3339 in local time.
  json::Ordered ToJson() const;

  bool operator==(const Job&) const = default;
};

}  // namespace tarnel::history
