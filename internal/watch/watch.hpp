// Watched folders: the watcher that turns every file landing in a folder into
// a row of the upload queue (seen, settling until it stops changing, then
// hashed and queued), the names that are never sent, and the client reference
// of a watched file. What happens to an original after sending is in
// finalize.hpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/history/item.hpp"

namespace tarnel::history {
class Store;
}

namespace tarnel::watch {

// One watched folder as the watcher, the upload engine and the finalisation
// see it.
struct Folder {
  std::string AccountID{};
  std::string UUID{};
  std::string Name{};
  std::string Path{};     // canonical, as this computer's folder registry has it
  std::string Channel{};  // the uuid of the channel that receives the files
  bool Recursive = false;
  std::string AfterSend{};  // "delete" deletes originals; anything else moves them to "Enviados"
  int64_t KeepDays = 30;
  int64_t SettleSeconds = 0;
  bool IsActive = false;
  // The directory registered at Path (FolderIdentity). When known, a folder
  // found at Path with another identity is not read from nor written into;
  // when empty, the directory first seen by this process stands for it.
  std::string Identity{};

  bool operator==(const Folder&) const = default;
};

// Which directory path names, its last name not followed: "device:inode" (on
// Windows "volume serial:file ID"). A link (on Windows any reparse point)
// fails, as does anything but a directory.
Result<std::string> FolderIdentity(const std::string& path);

inline constexpr std::string_view StatePaused = "paused";
inline constexpr std::string_view StateActive = "active";
inline constexpr std::string_view StateError = "error";

// The watcher's state with the text that goes with "error".
struct WatcherState {
  std::string State{};
  std::string Error{};
};

class Notifier;
namespace detail {
struct DirIdentity;
}

class Watcher {
 public:
  // An unset logger writes nothing. Nothing runs until Run.
  Watcher(history::Store* store, Logger log, watch::Folder folder);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Set before Run.
  Duration Poll = std::chrono::seconds(5);
  // How long after a kick the next pass waits, so that one pass serves a burst.
  Duration KickDelay = std::chrono::milliseconds(300);
  // The clock of the settle test.
  std::function<SysTime()> Now = [] { return ::tarnel::Now(); };
  // Called after each file that became queued.
  std::function<void()> OnQueued{};

  // Polls the folder until the context ends, earlier when the operating
  // system reports a change. Hashes under way when it ends are abandoned.
  void Run(const Context& ctx);
  // One pass in the caller's task; the hashing it starts goes on after it returns.
  void PollOnce(const Context& ctx);

  watch::Folder Folder() const;
  // New settings, then a kick. Change notifications keep the path and
  // recursion they were started with.
  void Update(const watch::Folder& folder);
  void Kick();
  WatcherState State() const;

  // Passes made so far, for tests and benchmarks.
  uint64_t passes() const;

 private:
  struct HashJob {
    Context ctx;
    history::Item row;
  };
  // A file of a pass, looked at and waiting to be recorded with its batch.
  struct Look {
    std::string path;
    int64_t size = 0;
    SysTime mtime{};
  };
  // A file read through, waiting to be queued with its batch.
  struct Hashed {
    history::Item row;
    std::string hex;
    int64_t bytes = 0;
  };

  void poll(const Context& ctx);
  Error scan(const Context& ctx, const std::string& dir, std::unordered_set<std::string>& seen,
             std::set<std::string>& empty, std::vector<Look>& looks, const watch::Folder& f);
  // Records the looks of a pass in one transaction, then forgets them.
  void observe(const Context& ctx, std::vector<Look>& looks, const watch::Folder& f);
  // Logs a subfolder that could not be listed (err) when it was not already
  // told, and one that can be listed again.
  void noteSubfolder(const std::string& dir, const Error& err);
  // Logs the empty files of a pass that the previous passes did not see empty.
  void noteEmpty(std::set<std::string> empty, bool whole_pass);
  void reconcile(const Context& ctx, const std::unordered_set<std::string>& seen, const watch::Folder& f);
  void promote(const Context& ctx, const history::Item& row);
  void hashWorker();
  // The file's hash when it is still waiting, settled, and read through at its size.
  std::optional<Hashed> hash(const HashJob& job);
  // Queues the hashed files in one transaction; a file is told queued (log,
  // OnQueued) only once that transaction is committed.
  void queueHashed(const Context& ctx, const std::vector<Hashed>& done);
  void setState(std::string_view state, std::string_view text);
  // True when id is the directory that stands for f (see known_).
  bool holdsIdentity(const watch::Folder& f, const detail::DirIdentity& id);
  bool stillTheFolder();
  std::string knownIdentity() const;
  void startNotifier(const Context& ctx);
  void stopNotifier();
  void watchTree(const std::string& dir);
  // Drops the hashing that waits, then waits for the hashing under way.
  void settleHashing();

  history::Store* store_;
  Logger log_;

  mutable std::mutex mu_;
  watch::Folder folder_;
  std::string state_{StatePaused};
  std::string last_err_;
  std::set<int64_t> hashing_;
  uint64_t passes_ = 0;
  std::set<std::string> empty_;       // empty files already logged
  std::set<std::string> unreadable_;  // subfolders told as unreadable
  // The directory that stands for the folder: the registered one, or for a
  // folder registered without one the one its path named at the first pass.
  // A path that later names another (the folder replaced, by a link or
  // otherwise) is not scanned, so that no file outside the folder is sent and
  // moved away.
  std::string known_path_;
  std::string known_;

  ::tarnel::Kick kick_;

  // Two hashing workers of this folder and the files that wait for them.
  std::mutex hmu_;
  std::condition_variable hcv_;
  std::deque<HashJob> waiting_;
  std::vector<std::thread> workers_;
  int busy_ = 0;
  bool stopping_ = false;

  std::unique_ptr<Notifier> notifier_;
  std::thread notifier_task_;
};

std::unique_ptr<Watcher> New(history::Store* store, Logger log, Folder folder);

// "folder:" + the first 16 characters of the content's hash + ":" + the first
// 12 hex characters of the SHA-256 of the path's UTF-8 bytes.
std::string ClientRef(std::string_view hash, std::string_view path);

// The file name is never sent (hidden, temporary, partial downloads, the
// shell's own files).
bool Ignored(std::string_view name);
// The folder is never entered ("Enviados", "No enviados", hidden, "@eaDir").
bool IgnoredDir(std::string_view name);

}  // namespace tarnel::watch
