// One file's row of the upload queue as callers see it, and the queue's states.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"

namespace tarnel::history {

// The text of a row's state.
inline constexpr std::string_view StateSeen = "seen";          // new, or changed since the last look
inline constexpr std::string_view StateSettling = "settling";  // unchanged, waiting for the settle time
inline constexpr std::string_view StateQueued = "queued";      // hashed, waiting for an upload worker
inline constexpr std::string_view StateSending = "sending";    // claimed by an upload worker
inline constexpr std::string_view StateError = "error";        // last attempt failed; due again at NextAt
inline constexpr std::string_view StateSent = "sent";          // the Tarnel took the file
inline constexpr std::string_view StateRejected = "rejected";  // the Tarnel rejected the job
inline constexpr std::string_view StateGone = "gone";          // a finished row whose file has gone

// Finished rows (sent, rejected, gone) wait for no further work.
bool IsFinishedState(std::string_view state);
// The states of rows that still wait for work: seen, settling, queued, sending, error.
bool IsPendingState(std::string_view state);

// Times are unset when they equal timeutil::ZeroTime.
struct Item {
  int64_t ID = 0;
  std::string AccountID;
  std::string FolderUUID;
  std::string Path;
  int64_t Size = 0;
  SysTime MTime{};
  std::string SHA256;
  std::string State;
  int64_t Attempts = 0;
  SysTime NextAt{};
  std::string LastError;
  std::string JobUUID;
  SysTime FirstSeen{};
  SysTime StableAt{};
  SysTime UpdatedAt{};
  std::string ClientRef;

  // "a.pdf [QUEUED] 1024 bytes attempts=1", for log lines.
  std::string String() const;
  // Every field under its own name, times as RFC 3339 in local time.
  json::Ordered ToJson() const;

  bool operator==(const Item&) const = default;
};

}  // namespace tarnel::history
