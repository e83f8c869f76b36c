// The service's status file, service.json: its record, its machine-wide
// folder readable by every user, and the writer that decides when a new
// status is worth writing.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace tarnel::svcstatus {

inline constexpr const char* kFileName = "service.json";
inline constexpr const char* kFolderName = "MORVIK Tarnel Local Status";
inline constexpr size_t kReadCap = 64 * 1024;

struct Update {
  std::string Version;
  std::string State;  // "installing" or "failed"
  std::string Error;
  SysTime At{};

  bool operator==(const Update&) const = default;
};

struct Status {
  bool Paired = false;
  std::string Workspace;
  std::string DeviceName;
  std::string Version;
  std::optional<SysTime> LastContact;
  bool WatchesNetwork = false;
  bool NetworkStandby = false;
  std::optional<int64_t> PrintersFound;
  bool Paused = false;
  bool SelfUpdate = false;
  std::string Exe;
  std::optional<svcstatus::Update> Update;
  SysTime WrittenAt{};

  bool operator==(const Status&) const = default;
};

json::Ordered ToJson(const Status& s);
Error FromJson(const json::Value& v, Status& s);

// The default folder: PROGRAMDATA (C:\ProgramData when empty) joined with the
// folder name; here the POSIX side's machine-wide place.
std::filesystem::path Dir();
// An empty folder means Dir().
Error Write(const std::filesystem::path& folder, const Status& s);
// false when the file is missing, unreadable, malformed or longer than 64 KiB.
std::pair<Status, bool> Read(const std::filesystem::path& folder);
Error Remove(const std::filesystem::path& folder);
// Whether b says nothing new against a (contact time, update time and
// written_at are not compared, only their presence).
bool Same(const Status& a, const Status& b);

// What the service last published and the 5-minute rule: a new status that
// is Same as the last one is written only when the last is 5 minutes old.
class Writer {
 public:
  struct Options {
    std::filesystem::path Folder;  // empty: Dir()
    Logger Log;
    const Clock* Time = nullptr;  // the process clock when null
  };
  explicit Writer(Options o) : o_(std::move(o)) {}

  // Records a contact at the current time (UTC, whole second).
  void Contact();
  std::optional<SysTime> LastContact() const;
  // Writes next (its LastContact and WrittenAt are set here) unless the rule
  // says it is nothing new. Returns true when the file was written.
  bool Publish(Status next);
  std::optional<Status> Last() const;

 private:
  SysTime now() const;
  Options o_;
  mutable std::mutex mu_;
  std::optional<Status> last_;
  std::optional<SysTime> contact_;
  bool failed_ = false;
};

}  // namespace tarnel::svcstatus
