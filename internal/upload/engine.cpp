#include <algorithm>
#include <string>

#include "internal/base/fsutil.hpp"
#include "internal/base/task.hpp"
#include "internal/history/store.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::upload {

using namespace std::chrono_literals;

Duration backoff(int64_t attempts) {
  static constexpr Backoff kRetry{.first = 5s, .max = 300s};
  return kRetry.Delay(attempts);
}

Uploader::Uploader(const api::Client* client, history::Store* store, std::string account, Logger log)
    : Client(client), Store(store), Account(std::move(account)), Log(std::move(log)) {}

void Uploader::SetLimits(const Limits& l) {
  std::lock_guard lock(mu_);
  if (l.MaxUploadBytes > 0) limits_.MaxUploadBytes = l.MaxUploadBytes;
  if (l.ChunkBytes > 0) limits_.ChunkBytes = l.ChunkBytes;
}

Limits Uploader::GetLimits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

void Uploader::SetPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  if (!paused) Kick();
}

bool Uploader::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

void Uploader::Kick() {
  kick_.Send();
}

void Uploader::Run(const Context& ctx) {
  if (Result<int64_t> n = Store->ResetSending(Account); !n) {
    // Those rows stay as they are until the next start: nothing is lost.
    Log.Error("uploads left sending could not be resumed", {{"error", n.error()}});
  } else if (*n > 0) {
    Log.Info("uploads resumed after restart", {{"count", *n}});
  }
  TaskGroup workers(ctx);
  for (int i = 0; i < std::max(1, Workers); ++i) {
    workers.Go([this, polls = i == 0](const Context& c) { worker(c, polls); });
  }
  workers.Wait();
}

void Uploader::wait(const Context& ctx, Duration d) {
  kick_.WaitUntil(ctx, std::chrono::steady_clock::now() + d);
}

void Uploader::worker(const Context& ctx, bool polls) {
  // One worker looks again on a timer (rows another process queued, retries
  // come due); the others sleep until a kick. Each claim passes a kick on,
  // so that a queue of several rows still goes out side by side.
  const bool pass_on = Workers > 1;
  auto idle = [&](Duration d) {
    if (polls) {
      wait(ctx, d);
    } else {
      kick_.Wait(ctx);
    }
  };
  while (!ctx.Done()) {
    if (Paused()) {
      idle(PausedWait);
      continue;
    }
    Result<history::Item> row = Store->Claim(Account, Now());
    if (!row) {
      if (!Is(row.error(), history::ErrNoRows))
        Log.Error("upload queue unreadable", {{"error", row.error()}});
      idle(IdleWait);
      continue;
    }
    if (pass_on) kick_.Send();
    send(ctx, *row);
  }
}

void Uploader::emit(Event ev) const {
  if (OnEvent) OnEvent(ev);
}

bool Uploader::save(const Context& ctx, const history::Item& row, const std::function<Error()>& write) {
  for (int64_t retry = 1;; ++retry) {
    Error e = write();
    if (!e) return true;
    Log.Error("upload state not saved; trying again", {{"path", row.Path}, {"error", e}});
    if (!Sleep(ctx, StoreRetry.Delay(retry))) return false;
  }
}

void Uploader::retryLater(const Context& ctx, const history::Item& row, const std::string& text,
                          Duration delay) {
  Log.Warn("upload failed; will retry", {{"path", row.Path}, {"in", delay}, {"error", text}});
  save(ctx, row, [&] { return Store->SetState(row.ID, history::StateError, text, Now() + delay); });
}

Result<api::IntakeResult> Uploader::transfer(const Context& ctx, const api::IntakeMeta& meta,
                                             const std::string& name, const std::string& path, int64_t size) {
  api::Client client = *Client;
  client.RetryAfterInPlace = RetryAfterInWorker;
  if (size > GetLimits().MaxUploadBytes) return api::SendChunked(ctx, client, meta, name, size, path);
  return api::Send(ctx, client, meta, name, size, [path] { return api::OpenFile(path); });
}

void Uploader::send(const Context& ctx, const history::Item& row) {
  auto [folder, found] = Folders ? Folders(row.FolderUUID) : std::pair<watch::Folder, bool>{};
  // A folder the Tarnel made inactive holds its rows back like one without a channel.
  if (!found || folder.Channel.empty() || !folder.IsActive) {
    retryLater(ctx, row, std::string(kNoChannel), 5min);
    return;
  }
  // A folder swapped since its files were hashed is not read from: what lies
  // at the path now is another directory's.
  if (!folder.Identity.empty()) {
    Result<std::string> id = watch::FolderIdentity(folder.Path);
    if (!id || *id != folder.Identity) {
      retryLater(ctx, row, std::string(kReplacedFolder), backoff(row.Attempts));
      return;
    }
  }

  Result<fsutil::EntryInfo> info = fsutil::Lstat(row.Path);
  if (!info) {
    if (Is(info.error(), fsutil::ErrNotExist)) {
      Log.Info("file gone before upload", {{"path", row.Path}});
      if (!save(ctx, row, [&] { return Store->Forget(row.ID); })) return;
      emit({.Item = row, .Outcome = std::string(OutcomeGone)});
      return;
    }
    retryLater(ctx, row, info.error().Text(), backoff(row.Attempts));
    return;
  }
  // A file rewritten since it was hashed (even to the same size) would go up
  // with a stale hash and reference: the watcher settles and hashes it again.
  if (info->size != row.Size || std::chrono::floor<std::chrono::milliseconds>(info->mtime) !=
                                    std::chrono::floor<std::chrono::milliseconds>(row.MTime)) {
    save(ctx, row, [&] { return Store->SetState(row.ID, history::StateSeen, "", SysTime{}); });
    return;
  }

  api::IntakeMeta meta{.Channel = folder.Channel,
                       .Source = "folder",
                       .SourceRef = folder.UUID,
                       .ClientRef = row.ClientRef,
                       .SHA256 = row.SHA256};
  const std::string name(fsutil::BaseName(row.Path));
  Result<api::IntakeResult> res = transfer(ctx, meta, name, row.Path, info->size);
  if (!res) {
    failed(ctx, res.error(), row);
    return;
  }

  const api::Job& job = res->Job;
  mirror(job);
  if (res->DuplicateRequest) noteDuplicate(row, folder, job);

  // A file still being written (a scanner appending) went up at the length
  // it had when the request began: finalising it now would move the whole
  // file away and leave the Tarnel with a cut document. The row starts anew,
  // the watcher settles and hashes it again, and the Tarnel supersedes this
  // job when the whole file arrives.
  if (Result<fsutil::EntryInfo> after = fsutil::Lstat(row.Path);
      after && (after->size != info->size || after->mtime != info->mtime)) {
    Log.Warn("file changed while it was sent; it goes again once it settles",
             {{"path", row.Path}, {"job", job.UUID}, {"sent_bytes", info->size}, {"size_now", after->size}});
    save(ctx, row, [&] { return Store->SetState(row.ID, history::StateSeen, "", SysTime{}); });
    emit({.Item = row, .Job = job, .Outcome = std::string(OutcomeError), .Error = "changed while sent"});
    return;
  }
  const bool rejected = job.Status == "rejected";
  const std::string outcome(rejected ? OutcomeRejected : OutcomeSent);

  watch::Finalized fin = watch::Finalize(ctx, row.Path, rejected, Now(), folder, Files);
  if (fin.Err) {
    std::string text = fin.Err.Text();
    Log.Warn("original could not be finalised", {{"path", row.Path}, {"error", text}});
    if (!save(ctx, row, [&] {
          if (Error e = Store->Finish(row.ID, outcome, job.UUID)) return e;
          return Store->SetState(row.ID, outcome, text, SysTime{});
        })) {
      Log.Error("upload sent but not recorded", {{"path", row.Path}, {"job", job.UUID}});
    }
    noteWarning(text, row, folder, job);
    emit({.Item = row, .Job = job, .Outcome = outcome, .Error = text, .NewPath = row.Path});
    return;
  }
  if (!save(ctx, row, [&] {
        if (Error e = Store->Finish(row.ID, outcome, job.UUID)) return e;
        return fin.Path.empty() ? Store->Forget(row.ID) : Error{};
      })) {
    Log.Error("upload sent but not recorded", {{"path", row.Path}, {"job", job.UUID}});
  }
  Log.Info("uploaded", {{"path", row.Path}, {"job", job.UUID}, {"status", job.Status}});
  emit({.Item = row, .Job = job, .Outcome = outcome, .NewPath = fin.Path});
}

void Uploader::failed(const Context& ctx, const Error& err, const history::Item& row) {
  const std::string text = err.Text();
  if (Is(err, api::ErrDisconnected)) {
    save(ctx, row, [&] { return Store->SetState(row.ID, history::StateQueued, "", SysTime{}); });
    SetPaused(true);
    if (OnDisconnected) OnDisconnected();
  } else if (Is(err, api::ErrRefused)) {
    retryLater(ctx, row, text, 10min);
  } else if (Is(err, api::ErrRejected)) {
    // Sending the same request again at once would only earn the same answer:
    // it waits like any failure, and a request rejected again and again is
    // held with its text until its file changes (the watcher then starts the
    // row anew).
    if (row.Attempts >= kMaxRejections) {
      Log.Warn("upload rejected; held until the file changes", {{"path", row.Path}, {"error", text}});
      save(ctx, row, [&] { return Store->SetState(row.ID, history::StateRejected, text, SysTime{}); });
    } else {
      retryLater(ctx, row, text, backoff(row.Attempts));
    }
  } else if (const api::Error* e = As<api::Error>(err); e && e->RetryAfter > Duration::zero()) {
    // The Tarnel said when: the row waits for then in the queue, not in a worker.
    retryLater(ctx, row, text, std::max(e->RetryAfter, backoff(row.Attempts)));
  } else {
    retryLater(ctx, row, text, backoff(row.Attempts));
  }
  emit({.Item = row, .Outcome = std::string(OutcomeError), .Error = text});
}

Result<api::IntakeResult> Uploader::SendFile(const Context& ctx, const std::string& path,
                                             const std::string& channel, const std::string& source,
                                             const Fields& fields, bool force) {
  return SendFileAs(ctx, path, "", channel, source, "", fields, force);
}

Result<api::IntakeResult> Uploader::SendFileAs(const Context& ctx, const std::string& path,
                                               const std::string& shown_name, const std::string& channel,
                                               const std::string& source, const std::string& source_ref,
                                               const Fields& fields, bool force) {
  Result<fsutil::EntryInfo> info = fsutil::Lstat(path);
  if (!info) return Fail(info.error());
  Result<std::string> hash = SHA256(ctx, path);
  if (!hash) return Fail(hash.error());
  api::IntakeMeta meta{.Channel = channel,
                       .Source = source,
                       .SourceRef = source_ref,
                       .ClientRef = source + ":" + hash->substr(0, 16),
                       .SHA256 = *hash,
                       .Fields = fields,
                       .Force = force};
  std::string name = shown_name.empty() ? std::string(fsutil::BaseName(path)) : shown_name;
  Result<api::IntakeResult> res = transfer(ctx, meta, name, path, info->size);
  if (!res) return res;
  mirror(res->Job);
  return res;
}

}  // namespace tarnel::upload
