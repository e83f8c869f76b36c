#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/fsutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/history/store.hpp"
#include "internal/watch/fileops.hpp"
#include "internal/watch/notifier.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::watch {
namespace {

constexpr std::string_view kNoFolder = "la carpeta no existe";
constexpr std::string_view kNoAccess = "sin permiso para leer la carpeta";
constexpr std::string_view kNotAFolder = "la ruta no es una carpeta";
constexpr std::string_view kALink = "la ruta es un enlace: no se sigue";
constexpr std::string_view kReplaced = "la carpeta fue sustituida por otra: no se vigila";
constexpr int kHashWorkers = 2;
constexpr size_t kHashBuffer = 256 << 10;
// Files written to the store in one transaction: each commit waits for the
// disk, so a burst of files costs one wait per batch instead of one per file.
constexpr size_t kStoreBatch = 256;
// A hashing batch ends at this many bytes (after its first file), so that a
// large file is queued without waiting for many others to be read.
constexpr int64_t kHashBatchBytes = 16 << 20;

bool waitingState(std::string_view state) {
  return state == history::StateSeen || state == history::StateSettling;
}

bool isAccessDenied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

Result<std::string> FolderIdentity(const std::string& path) {
  Result<detail::DirIdentity> id = detail::dirIdentity(path);
  if (!id) return Fail(id.error());
  return detail::identityText(*id);
}

Watcher::Watcher(history::Store* store, Logger log, watch::Folder folder)
    : store_(store), log_(log.With({{"folder", folder.Name}})), folder_(std::move(folder)) {}

Watcher::~Watcher() {
  stopNotifier();
  {
    std::lock_guard lock(hmu_);
    stopping_ = true;
  }
  hcv_.notify_all();
  for (auto& t : workers_) t.join();
}

std::unique_ptr<Watcher> New(history::Store* store, Logger log, Folder folder) {
  return std::make_unique<Watcher>(store, std::move(log), std::move(folder));
}

watch::Folder Watcher::Folder() const {
  std::lock_guard lock(mu_);
  return folder_;
}

void Watcher::Update(const watch::Folder& folder) {
  {
    std::lock_guard lock(mu_);
    folder_ = folder;
  }
  Kick();
}

void Watcher::Kick() {
  kick_.Send();
}

WatcherState Watcher::State() const {
  std::lock_guard lock(mu_);
  return {state_, last_err_};
}

uint64_t Watcher::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void Watcher::Run(const Context& ctx) {
  startNotifier(ctx);
  Ticker ticker(Poll > Duration::zero() ? Poll : std::chrono::seconds(5));
  for (;;) {
    poll(ctx);
    Wake w = WaitAny(ctx, &ticker, &kick_);
    if (w == Wake::Done) break;
    // Kicks that come while this waits or while the next pass runs leave one
    // kick pending: a burst of changes costs one more pass, not one each.
    if (w == Wake::Kicked && !Sleep(ctx, KickDelay)) break;
  }
  stopNotifier();
  settleHashing();
}

void Watcher::PollOnce(const Context& ctx) {
  poll(ctx);
}

void Watcher::setState(std::string_view state, std::string_view text) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = state_ != state || last_err_ != text;
    state_ = std::string(state);
    last_err_ = std::string(text);
  }
  if (changed && state == StateError) log_.Warn("folder in error", {{"error", text}});
}

void Watcher::poll(const Context& ctx) {
  auto counted = [this] {
    std::lock_guard lock(mu_);
    ++passes_;
  };
  watch::Folder f = Folder();
  if (!f.IsActive) {
    setState(StatePaused, "");
    return counted();
  }
  Result<detail::DirIdentity> id = detail::dirIdentity(f.Path);
  if (!id) {
    const Error& e = id.error();
    if (Is(e, fsutil::ErrNotExist)) {
      setState(StateError, kNoFolder);
    } else if (Is(e, fsutil::ErrPermission)) {
      setState(StateError, kNoAccess);
    } else if (Is(e, detail::ErrIsLink)) {
      setState(StateError, kALink);
    } else if (Is(e, detail::ErrNotDir)) {
      setState(StateError, kNotAFolder);
    } else {
      setState(StateError, e.Text());
    }
    return counted();
  }
  if (!holdsIdentity(f, *id)) {
    setState(StateError, kReplaced);
    return counted();
  }
  std::unordered_set<std::string> seen;
  std::set<std::string> empty;
  std::vector<Look> looks;
  Error scanned = scan(ctx, f.Path, seen, empty, looks, f);
  // What the scan saw before any failure is recorded all the same.
  observe(ctx, looks, f);
  if (scanned) {
    setState(StateError, scanned.Text());
    return counted();
  }
  setState(StateActive, "");
  noteEmpty(std::move(empty), !ctx.Done());
  // A pass cut short by the end of its context saw only part of the folder.
  if (!ctx.Done()) reconcile(ctx, seen, f);
  counted();
}

bool Watcher::holdsIdentity(const watch::Folder& f, const detail::DirIdentity& id) {
  const std::string text = detail::identityText(id);
  std::lock_guard lock(mu_);
  // Without a registered identity, the directory this process saw first at
  // the path stands for the one registered.
  if (known_path_ != f.Path) {
    known_path_ = f.Path;
    known_ = f.Identity.empty() ? text : f.Identity;
  } else if (!f.Identity.empty()) {
    known_ = f.Identity;
  }
  return known_ == text;
}

bool Watcher::stillTheFolder() {
  watch::Folder f = Folder();
  Result<detail::DirIdentity> id = detail::dirIdentity(f.Path);
  return id && holdsIdentity(f, *id);
}

std::string Watcher::knownIdentity() const {
  std::lock_guard lock(mu_);
  return known_;
}

Error Watcher::scan(const Context& ctx, const std::string& dir, std::unordered_set<std::string>& seen,
                    std::set<std::string>& empty, std::vector<Look>& looks, const watch::Folder& f) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(fsutil::FromUtf8(dir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(fsutil::ToUtf8(it->path().filename()));
  }
  if (ec) {
    if (isAccessDenied(ec)) return NewError(std::string(kNoAccess));
    return fsutil::MakePathError("open", fsutil::FromUtf8(dir), ec.value());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (ctx.Done()) return {};
    std::string full = fsutil::JoinPath(dir, name);
    auto info = fsutil::Lstat(full);
    if (!info) continue;
    if (info->kind == fsutil::EntryKind::Dir) {
      // A subfolder that cannot be listed is tried again by every pass, and
      // told once until it can be.
      if (f.Recursive && !IgnoredDir(name)) noteSubfolder(full, scan(ctx, full, seen, empty, looks, f));
      continue;
    }
    if (info->kind != fsutil::EntryKind::Regular || Ignored(name)) continue;
    if (info->size == 0) {
      // Waits for content; one line per empty file, not one per pass.
      empty.insert(full);
      continue;
    }
    seen.insert(full);
    looks.push_back({full, info->size, std::chrono::floor<std::chrono::milliseconds>(info->mtime)});
    if (looks.size() >= kStoreBatch) observe(ctx, looks, f);
  }
  return {};
}

void Watcher::observe(const Context& ctx, std::vector<Look>& looks, const watch::Folder& f) {
  if (looks.empty()) return;
  auto one = [&](const Look& look) {
    return store_->Observe(f.AccountID, f.UUID, look.path, look.size, look.mtime);
  };
  // A failure rolls the whole batch back (a failed statement may have ended
  // SQLite's transaction with it), and the files are then recorded one by
  // one, so that one file's failure is its own, as without batches.
  Error e = store_->WithTx(ctx, [&]() -> Error {
    for (const auto& look : looks) {
      if (auto row = one(look); !row) return row.error();
    }
    return {};
  });
  if (e && !ctx.Done()) {
    for (const auto& look : looks) {
      if (auto row = one(look); !row)
        log_.Warn("observe failed", {{"path", look.path}, {"error", row.error()}});
    }
  }
  looks.clear();
}

void Watcher::noteSubfolder(const std::string& dir, const Error& err) {
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = err ? unreadable_.insert(dir).second : unreadable_.erase(dir) > 0;
  }
  if (!fresh) return;
  if (err) {
    log_.Warn("subfolder not readable: its files are not sent", {{"path", dir}, {"error", err}});
  } else {
    log_.Info("subfolder readable again", {{"path", dir}});
  }
}

void Watcher::noteEmpty(std::set<std::string> empty, bool whole_pass) {
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : empty) {
      if (!empty_.contains(p)) fresh.push_back(p);
    }
    // A file that got content or went is forgotten, so that it is told
    // again if it is ever empty again; a pass cut short forgets nothing.
    if (whole_pass) {
      empty_ = std::move(empty);
    } else {
      empty_.merge(empty);
    }
  }
  for (const auto& p : fresh) log_.Info("empty file skipped until it has content", {{"path", p}});
}

void Watcher::reconcile(const Context& ctx, const std::unordered_set<std::string>& seen,
                        const watch::Folder& f) {
  auto rows = store_->InFolder(f.UUID);
  if (!rows) {
    log_.Warn("queue read failed", {{"error", rows.error()}});
    return;
  }
  const SysTime now = Now();
  const auto settle = std::chrono::seconds(f.SettleSeconds);
  // The rows to forget (true) or to mark settling (false), written in
  // batches; a row whose write is lost stays as it was and is looked at
  // again on the next pass.
  std::vector<std::pair<const history::Item*, bool>> writes;
  auto flush = [&] {
    if (writes.empty()) return;
    Error e = store_->WithTx(ctx, [&]() -> Error {
      for (const auto& [row, gone] : writes) {
        if (gone) {
          if (Error fe = store_->Forget(row->ID))
            log_.Warn("row not forgotten", {{"path", row->Path}, {"error", fe}});
        } else if (Error se = store_->SetState(row->ID, history::StateSettling, "", SysTime{})) {
          log_.Warn("row state not saved", {{"path", row->Path}, {"error", se}});
        }
      }
      return {};
    });
    if (e && !ctx.Done()) log_.Warn("row states not saved", {{"rows", writes.size()}, {"error", e}});
    writes.clear();
  };
  for (const auto& row : *rows) {
    const bool waiting = waitingState(row.State);
    if ((waiting || row.State == history::StateQueued || row.State == history::StateError) &&
        !seen.contains(row.Path)) {
      auto info = fsutil::Lstat(row.Path);
      if (!info && Is(info.error(), fsutil::ErrNotExist)) {
        log_.Info("file gone before sending", {{"path", row.Path}});
        writes.emplace_back(&row, true);
      }
    } else if (!waiting) {
      continue;
    } else if (now - row.StableAt >= settle) {
      promote(ctx, row);
    } else if (row.State == history::StateSeen) {
      writes.emplace_back(&row, false);
    }
    if (writes.size() >= kStoreBatch) flush();
  }
  flush();
}

void Watcher::promote(const Context& ctx, const history::Item& row) {
  {
    std::lock_guard lock(mu_);
    if (!hashing_.insert(row.ID).second) return;
  }
  {
    std::lock_guard lock(hmu_);
    waiting_.push_back({ctx, row});
    if (static_cast<int>(workers_.size()) < kHashWorkers &&
        waiting_.size() + static_cast<size_t>(busy_) > workers_.size()) {
      workers_.emplace_back([this] { hashWorker(); });
    }
  }
  hcv_.notify_one();
}

void Watcher::hashWorker() {
  std::unique_lock lock(hmu_);
  for (;;) {
    hcv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // The files waiting now, up to a batch, are hashed and then queued together.
    std::vector<HashJob> jobs;
    int64_t bytes = 0;
    while (!waiting_.empty() && jobs.size() < kStoreBatch &&
           (jobs.empty() || bytes + waiting_.front().row.Size <= kHashBatchBytes)) {
      bytes += waiting_.front().row.Size;
      jobs.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    ++busy_;
    lock.unlock();
    std::vector<Hashed> done;
    for (const auto& job : jobs) {
      if (job.ctx.Done()) continue;
      if (auto h = hash(job)) done.push_back(std::move(*h));
    }
    if (!done.empty()) queueHashed(jobs.front().ctx, done);
    {
      std::lock_guard l(mu_);
      for (const auto& job : jobs) hashing_.erase(job.row.ID);
    }
    lock.lock();
    --busy_;
    hcv_.notify_all();
  }
}

std::optional<Watcher::Hashed> Watcher::hash(const HashJob& job) {
  // The pass that asked for this hash read the row before an earlier hash of
  // the same file may have queued it, and the upload engine may have claimed
  // it since: only a row still waiting is hashed, so that a file is queued
  // (and sent) once.
  auto fresh = store_->Get(job.row.ID);
  if (!fresh || !waitingState(fresh->State)) return std::nullopt;
  // Changed again since that pass: its settle time starts over.
  if (Now() - fresh->StableAt < std::chrono::seconds(Folder().SettleSeconds)) return std::nullopt;
  const history::Item& row = *fresh;
  // Left settling, with its stable time kept, so that the next pass tries again.
  // A row whose state cannot be written stays as it was, waiting: the next
  // pass tries it again all the same.
  auto retryLater = [&] {
    if (Error e = store_->SetState(row.ID, history::StateSettling, "", SysTime{})) {
      log_.Warn("row state not saved", {{"path", row.Path}, {"error", e}});
    }
  };
  // Opened from the folder's own handle, and only while the folder is the
  // one registered: a folder swapped after the pass is not read from.
  const watch::Folder f = Folder();
  auto file = detail::openSharedIn(f.Path, knownIdentity(), row.Path);
  if (!file) {
    if (Is(file.error(), detail::ErrNotTheFolder)) Kick();  // the next pass puts the folder in error
    retryLater();
    return std::nullopt;
  }
  thread_local std::vector<char> buf(kHashBuffer);
  crypto::Sha256 sha;
  int64_t count = 0;
  for (;;) {
    if (job.ctx.Done()) return std::nullopt;
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) {
      retryLater();
      return std::nullopt;
    }
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
    count += static_cast<int64_t>(*n);
  }
  file->reset();
  // A file that changed while it was read is seen again by the next scan.
  if (count != row.Size) return std::nullopt;
  return Hashed{row, sha.FinalHex(), count};
}

void Watcher::queueHashed(const Context& ctx, const std::vector<Hashed>& done) {
  std::vector<const Hashed*> queued;
  // Queues one file unless it is no longer the one hashed: the row is looked
  // at again inside the transaction, and a file that a scan found changed
  // since it was hashed (or a row gone or already queued) is left to the
  // next pass, so that no stale hash is queued nor any file queued twice.
  auto one = [&](const Hashed& h, bool& made) -> Error {
    auto now = store_->Get(h.row.ID);
    if (!now) return Is(now.error(), history::ErrNoRows) ? Error{} : now.error();
    if (!waitingState(now->State) || now->Size != h.bytes || now->MTime != h.row.MTime ||
        now->StableAt != h.row.StableAt)
      return {};
    if (Error e = store_->Queue(h.row.ID, h.hex, ClientRef(h.hex, h.row.Path))) return e;
    made = true;
    return {};
  };
  Error e = store_->WithTx(ctx, [&]() -> Error {
    for (const auto& h : done) {
      bool made = false;
      if (Error qe = one(h, made)) return qe;
      if (made) queued.push_back(&h);
    }
    return {};
  });
  if (e) {
    // Nothing of the batch was kept. Each file is then queued on its own, so
    // that one file's failure holds back no other; a file that fails still
    // waits, and the next pass hashes it again.
    queued.clear();
    if (ctx.Done()) return;
    for (const auto& h : done) {
      bool made = false;
      Error qe = store_->WithTx(ctx, [&] { return one(h, made); });
      if (!qe && made) queued.push_back(&h);
      if (qe && !ctx.Done()) log_.Warn("queue failed", {{"path", h.row.Path}, {"error", qe}});
    }
  }
  for (const Hashed* h : queued) {
    log_.Info("queued", {{"path", h->row.Path}, {"bytes", h->bytes}});
    if (OnQueued) OnQueued();
  }
}

void Watcher::settleHashing() {
  std::vector<int64_t> dropped;
  {
    std::unique_lock lock(hmu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->ctx.Done()) {
        dropped.push_back(it->row.ID);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    hcv_.wait(lock, [this] { return busy_ == 0; });
  }
  std::lock_guard lock(mu_);
  for (int64_t id : dropped) hashing_.erase(id);
}

void Watcher::startNotifier(const Context& ctx) {
  auto n = NewNotifier();
  if (!n) {
    log_.Debug("change notifications unavailable, polling only", {{"error", n.error()}});
    return;
  }
  notifier_ = std::move(*n);
  watch::Folder f = Folder();
  // A folder the notifier cannot watch (the system's limit of watches
  // reached, say) is still seen by the periodic pass, only later.
  if (Error e = notifier_->Add(f.Path))
    log_.Warn("folder not watched for changes; seen every poll instead", {{"error", e}});
  if (f.Recursive) watchTree(f.Path);
  Notifier* nf = notifier_.get();
  notifier_task_ = std::thread([this, nf, ctx] {
    for (;;) {
      auto events = nf->Next(ctx);
      if (!events) {
        if (Is(events.error(), ErrNotifierClosed) || ctx.Done()) return;
        if (!Sleep(ctx, std::chrono::milliseconds(100))) return;
        continue;
      }
      if (events->empty()) continue;
      // The path of an event names whatever lies at the folder's path now:
      // when that is no longer the registered folder, nothing of it is
      // watched, and the pass the kick brings puts the folder in error.
      if (!stillTheFolder()) {
        kick_.Send();
        continue;
      }
      const bool recursive = Folder().Recursive;
      for (const auto& ev : *events) {
        if (!ev.Created || !recursive) continue;
        auto info = fsutil::Lstat(ev.Path);
        if (info && info->kind == fsutil::EntryKind::Dir && !IgnoredDir(fsutil::BaseName(ev.Path))) {
          if (Error e = nf->Add(ev.Path))
            log_.Warn("subfolder not watched for changes; seen every poll instead",
                      {{"path", ev.Path}, {"error", e}});
        }
      }
      kick_.Send();
    }
  });
}

void Watcher::watchTree(const std::string& root) {
  // At the system's limit every further folder fails alike: the first is
  // told with its reason, the rest counted in one line.
  Error first;
  std::string first_dir;
  int failed = 0;
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(fsutil::FromUtf8(dir), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = fsutil::ToUtf8(it->path().filename());
      std::string full = fsutil::JoinPath(dir, name);
      auto info = fsutil::Lstat(full);
      if (!info || info->kind != fsutil::EntryKind::Dir || IgnoredDir(name)) continue;
      if (Error e = notifier_->Add(full)) {
        if (failed++ == 0) {
          first = e;
          first_dir = full;
        }
      }
      todo.push_back(std::move(full));
    }
  }
  if (failed > 0) {
    log_.Warn("subfolders not watched for changes; seen every poll instead",
              {{"path", first_dir}, {"error", first}, {"count", failed}});
  }
}

void Watcher::stopNotifier() {
  if (!notifier_) return;
  notifier_->Close();
  if (notifier_task_.joinable()) notifier_task_.join();
  notifier_.reset();
}

}  // namespace tarnel::watch
