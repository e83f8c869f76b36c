/*
 * Sorts history states into finished and pending, and turns items, jobs and events into one-line
 * texts and JSON objects. The ToJson methods copy the fields one by one under fixed key names and
 * change nothing in the record. Event also carries a Detail map of loosely typed values, which its
 * Num and Str read with a fallback instead of an error.
 */
#include <cmath>
#include <filesystem>
#include <limits>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/history/event.hpp"
#include "internal/history/item.hpp"
#include "internal/history/job.hpp"

namespace tarnel::history {

bool IsFinishedState(std::string_view state) {
  return state == StateSent || state == StateRejected || state == StateGone;
}

// StateError counts as pending, so a failed item is not treated as finished. A state named in
// neither function is neither finished nor pending, so one test cannot stand in for the negation
// of the other.
bool IsPendingState(std::string_view state) {
  return state == StateSeen || state == StateSettling || state == StateQueued || state == StateSending ||
         state == StateError;
}

// Only the last component of Path is shown, so the folder does not appear in the text.
std::string Item::String() const {
  return GoFormat("%s [%s] %d bytes attempts=%d", {fsutil::ToUtf8(fsutil::FromUtf8(Path).filename()),
                                                   strutil::ToUpper(State), Size, Attempts});
}

json::Ordered Item::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "ID", ID);
  json::Put(o, "AccountID", AccountID);
  json::Put(o, "FolderUUID", FolderUUID);
  json::Put(o, "Path", Path);
  json::Put(o, "Size", Size);
  json::Put(o, "MTime", MTime);
  json::Put(o, "SHA256", SHA256);
  json::Put(o, "State", State);
  json::Put(o, "Attempts", Attempts);
  json::Put(o, "NextAt", NextAt);
  json::Put(o, "LastError", LastError);
  json::Put(o, "JobUUID", JobUUID);
  json::Put(o, "FirstSeen", FirstSeen);
  json::Put(o, "StableAt", StableAt);
  json::Put(o, "UpdatedAt", UpdatedAt);
  json::Put(o, "ClientRef", ClientRef);
  return o;
}

json::Ordered Job::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "UUID", UUID);
  json::Put(o, "AccountID", AccountID);
  json::Put(o, "Status", Status);
  json::Put(o, "FileName", FileName);
  json::Put(o, "Bytes", Bytes);
  json::Put(o, "SHA256", SHA256);
  json::Put(o, "Source", Source);
  json::Put(o, "SourceRef", SourceRef);
  json::Put(o, "ChannelUUID", ChannelUUID);
  json::Put(o, "ChannelName", ChannelName);
  json::Put(o, "Message", Message);
  json::Put(o, "Error", Error);
  json::Put(o, "Result", Result);
  json::Put(o, "Steps", Steps);
  json::Put(o, "ReceivedAt", ReceivedAt);
  json::Put(o, "FinishedAt", FinishedAt);
  json::Put(o, "UpdatedAt", UpdatedAt);
  return o;
}

// Reads a number from Detail as int64_t whatever numeric form it was stored in. A missing key and
// a value that is not a number both give 0, so a caller cannot tell these from a stored 0.
int64_t Event::Num(std::string_view key) const {
  auto it = Detail.find(std::string(key));
  if (it == Detail.end()) return 0;
  const json::Value& v = it->second;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    // An unsigned value above int64's maximum is clamped, as a plain cast would turn 2^63 into a
    // negative number.
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // The fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // Beyond int64's range the value is clamped rather than left undefined.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// A value of another type is not converted: a stored number 5 reads as empty text, just like a
// missing key.
std::string Event::Str(std::string_view key) const {
  auto it = Detail.find(std::string(key));
  if (it == Detail.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

std::string Event::String() const {
  return GoFormat("%s %s [%s]", {Kind, Title, strutil::ToUpper(State)});
}

json::Ordered Event::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "id", ID);
  json::Put(o, "account_id", AccountID);
  json::Put(o, "kind", Kind);
  json::Put(o, "ref", Ref);
  json::Put(o, "title", Title);
  json::Put(o, "target", Target);
  json::Put(o, "state", State);
  json::Put(o, "error", Error);
  json::Put(o, "detail", Detail);
  json::Put(o, "at", At);
  return o;
}

}  // namespace tarnel::history
