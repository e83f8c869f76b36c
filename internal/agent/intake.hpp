// What a session asks of the file intake: one watcher per watched folder and
// one upload engine. The session holds them through these interfaces so that
// it owns and joins them whichever engine and watcher a build supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::history {
class Store;
struct Job;
}  // namespace tarnel::history
namespace tarnel::api {
class Client;
struct Job;
struct IntakeResult;
}  // namespace tarnel::api

namespace tarnel::agent {

// One watched folder as the watcher, the upload engine and the finalisation
// use it.
using WatchFolder = watch::Folder;

// A watcher's state: "paused", "active" or "error", with its error text.
struct WatcherState {
  std::string State{};
  std::string Error{};
};

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Watches until the context ends.
  virtual void Run(const Context& ctx) = 0;
  // Takes the folder's new settings.
  virtual void Update(const WatchFolder& folder) = 0;
  virtual WatchFolder Folder() const = 0;
  virtual WatcherState State() const = 0;
  // Removes the folder's sent originals older than its keep days; returns
  // how many files went.
  virtual Result<int64_t> PurgeSent(SysTime now) = 0;
  // Asks for a look at the folder now; a kick already pending absorbs it.
  virtual void Kick() {}
};

// What a new watcher is given.
struct WatcherParams {
  history::Store* Store = nullptr;
  Logger Log{};
  WatchFolder Folder{};
  // A file of the folder is ready to send.
  std::function<void()> OnQueued{};
};
using WatcherFactory = std::function<std::unique_ptr<FolderWatcher>(const WatcherParams&)>;

class UploadEngine {
 public:
  virtual ~UploadEngine() = default;
  // Works until the context ends.
  virtual void Run(const Context& ctx) = 0;
  // A value of 0 or less leaves that limit as it is.
  virtual void SetLimits(int64_t max_upload_bytes, int64_t chunk_bytes) = 0;
  virtual void Pause() = 0;
  // Resuming also kicks the engine.
  virtual void Resume() = 0;
  virtual void Kick() = 0;
  // Sends one chosen file at once, outside the queue (source and fields as
  // the Tarnel takes them; fields absent: none sent).
  virtual Result<api::IntakeResult> SendFile(const Context& ctx, const std::string& path,
                                             const std::string& channel, const std::string& source,
                                             const std::optional<std::map<std::string, json::Value>>& fields,
                                             bool force);
};

// What a session's upload engine is made with.
struct UploaderParams {
  const api::Client* Client = nullptr;
  history::Store* Store = nullptr;
  std::string AccountID{};
  Logger Log{};
  int Workers = 2;
  int64_t MaxUploadBytes = 50LL << 20;
  int64_t ChunkBytes = 8LL << 20;
  // The held configuration's watched folder of that uuid, for the running session.
  std::function<bool(const std::string& folder_uuid, WatchFolder& out)> FolderLookup{};
  // One upload's outcome (its record as the engine gives it).
  std::function<void(const std::string& outcome_json)> OnOutcome{};
  // The Tarnel refused the account's token.
  std::function<void()> OnDisconnected{};
};
using UploaderFactory = std::function<std::unique_ptr<UploadEngine>(const UploaderParams&)>;

// The engine of a build without file intake: it holds its settings and sends nothing.
std::unique_ptr<UploadEngine> IdleUploader(const UploaderParams& params);

// The real intake, what a session uses when no factory is set: the folder
// watcher of watch and the upload engine of upload.
std::unique_ptr<FolderWatcher> FolderWatcherOf(const WatcherParams& params);
std::unique_ptr<UploadEngine> UploaderOf(const UploaderParams& params);
// The account's history row of one of the Tarnel's jobs.
history::Job MirrorJob(const api::Job& job, const std::string& account_id);

}  // namespace tarnel::agent
