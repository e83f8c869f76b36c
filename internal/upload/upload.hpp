// The upload engine: the workers that send the files the folder watchers
// queued into their folders' channels (in one request, or in pieces above the
// Tarnel's limit), mirror the Tarnel's jobs into the local history, finalise
// the originals once the Tarnel has taken them, and hold back, wait or retry
// what failed by the kind of the Tarnel's answer. It also sends single files
// outside the queue (SendFile, SendFileAs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/api/endpoints_intake.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/history/item.hpp"
#include "internal/history/job.hpp"
#include "internal/watch/finalize.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::history {
class Store;
}

namespace tarnel::upload {

inline constexpr int64_t kDefaultMaxUploadBytes = 52'428'800;  // 50 MiB
inline constexpr int64_t kDefaultChunkBytes = 8'388'608;       // 8 MiB

struct Limits {
  int64_t MaxUploadBytes = kDefaultMaxUploadBytes;
  int64_t ChunkBytes = kDefaultChunkBytes;
};

inline constexpr std::string_view OutcomeGone = "gone";
inline constexpr std::string_view OutcomeSent = "sent";
inline constexpr std::string_view OutcomeRejected = "rejected";
inline constexpr std::string_view OutcomeError = "error";

// The outcome of one attempt.
struct Event {
  history::Item Item{};  // as claimed: state sending, attempts counting this one
  std::optional<api::Job> Job{};
  std::string Outcome{};
  std::string Error{};
  std::string NewPath{};

  // Every field under its own name; Job with the Tarnel's keys, null when unset.
  json::Ordered ToJson() const;
};

// The text of a row waiting for its folder's channel.
inline constexpr std::string_view kNoChannel = "La carpeta ya no tiene canal en el Tarnel";
// The folder at the watched path is no longer the directory registered.
inline constexpr std::string_view kReplacedFolder = "la carpeta fue sustituida por otra: no se envía";
// A request the Tarnel rejected this many times is held until its file changes.
inline constexpr int64_t kMaxRejections = 5;

using Fields = std::optional<std::map<std::string, json::Value>>;

class Uploader {
 public:
  Uploader(const api::Client* client, history::Store* store, std::string account, Logger log);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  const api::Client* Client;
  history::Store* Store;
  std::string Account;
  Logger Log;
  // The current settings of a watched folder; found false when it has none.
  std::function<std::pair<watch::Folder, bool>(const std::string& folder_uuid)> Folders{};
  std::function<void(const Event&)> OnEvent{};
  std::function<void()> OnDisconnected{};
  int Workers = 2;
  std::function<SysTime()> Now = [] { return ::tarnel::Now(); };
  // How long the idle and the paused worker that polls wait before looking
  // again (the others wait for a kick).
  Duration IdleWait = std::chrono::seconds(2);
  Duration PausedWait = std::chrono::seconds(5);
  // The waits between attempts at a row's state that the store refused.
  Backoff StoreRetry{.first = std::chrono::seconds(1), .max = std::chrono::seconds(30)};
  // The longest Retry-After a worker waits out inside a request; a longer one
  // reschedules the row for then and the worker moves on to the next.
  Duration RetryAfterInWorker = std::chrono::seconds(5);
  // The file operations of finalisation.
  watch::FileSystem Files = watch::RealFileSystem();

  // Each value above 0 replaces the current one.
  void SetLimits(const Limits& l);
  Limits GetLimits() const;
  // Clearing also kicks.
  void SetPaused(bool paused);
  bool Paused() const;
  void Kick();

  // Puts rows left in sending back to queued, then runs the workers until
  // the context ends.
  void Run(const Context& ctx);

  // Sends one local file at once, outside the queue, named by its own file name.
  Result<api::IntakeResult> SendFile(const Context& ctx, const std::string& path, const std::string& channel,
                                     const std::string& source, const Fields& fields, bool force);
  // Sends one local file at once under the shown name (its own when empty),
  // with the client reference source + ":" + 16 hash characters; mirrors
  // the job. Looks neither at the pause nor at the queue.
  Result<api::IntakeResult> SendFileAs(const Context& ctx, const std::string& path,
                                       const std::string& shown_name, const std::string& channel,
                                       const std::string& source, const std::string& source_ref,
                                       const Fields& fields, bool force);

 private:
  void worker(const Context& ctx, bool polls);
  void wait(const Context& ctx, Duration d);
  void send(const Context& ctx, const history::Item& row);
  void failed(const Context& ctx, const Error& err, const history::Item& row);
  void retryLater(const Context& ctx, const history::Item& row, const std::string& text, Duration delay);
  // Writes a row's new state, trying again while the store refuses: a row
  // left sending would be sent again, or, its file moved, read as gone after
  // a restart. False when the context ended first.
  bool save(const Context& ctx, const history::Item& row, const std::function<Error()>& write);
  Result<api::IntakeResult> transfer(const Context& ctx, const api::IntakeMeta& meta, const std::string& name,
                                     const std::string& path, int64_t size);
  void emit(Event ev) const;
  void mirror(const api::Job& job) const;
  void noteDuplicate(const history::Item& row, const watch::Folder& folder, const api::Job& job) const;
  void noteWarning(const std::string& failure, const history::Item& row, const watch::Folder& folder,
                   const api::Job& job) const;

  mutable std::mutex mu_;
  Limits limits_{};
  bool paused_ = false;
  ::tarnel::Kick kick_;
};

// 5 s for the first failed attempt, doubled for every further one, at most 5 minutes.
Duration backoff(int64_t attempts);

// The history row of one of the Tarnel's jobs for the account.
history::Job Mirror(const std::string& account_id, const api::Job& job);

// The lower-case hex SHA-256 of the file's whole content, read as a stream.
Result<std::string> SHA256(const Context& ctx, const std::string& path);

}  // namespace tarnel::upload
