/*
 * Runs the editing sessions from download to last send. Start checks the document, asks the
 * person, downloads and opens the copy, then starts a thread in watch, which polls the file's time
 * and calls upload once a changed copy has been still and free for long enough. Finish, Discard
 * and the destructor end that thread through stopWatch; the first two then drop the session and
 * its folder with forget. Where locks nest, mu_ is taken before a session's mu, and sendMu before
 * mu. A send holds sendMu throughout but mu only for short reads and writes of the record.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/api/endpoints_editing.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/task.hpp"
#include "internal/edit/edit.hpp"
#include "internal/origin/origin.hpp"

namespace tarnel::edit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the map and the watch thread, so it outlives its removal from the map. mtime is the
// file time watch last saw, uploaded the time of the copy last sent or, at first, downloaded;
// while the file's time equals uploaded there is nothing to send.
struct Manager::session {
  std::mutex mu;  // rec, mtime, uploaded, cancel, watcher, stopped
  Session rec;
  fs::path path;
  fs::file_time_type mtime{};
  fs::file_time_type uploaded{};
  CancelFunc cancel;
  std::thread watcher;
  bool stopped = false;  // finished or discarded: no watch task is started any more
  // Retry signals it to wake watch before its next poll.
  Kick kick;
  // One send at a time: the watch task's and Finish's never overlap.
  std::mutex sendMu;
  // The client the watch task sends through, a copy of Start's.
  std::optional<api::Client> client;
};

namespace {

// Uses the error_code form, so a file that is missing for a moment gives an error value and no
// exception.
Result<fs::file_time_type> modTime(const fs::path& p) {
  std::error_code ec;
  fs::file_time_type t = fs::last_write_time(p, ec);
  if (ec) return Fail(Errorf("%s: %s", fsutil::ToUtf8(p), ec.message()));
  return t;
}

SysTime sysTime(fs::file_time_type t) {
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::file_clock::to_sys(t));
}

// Start does not reuse a session in error, and Finish does not send one.
bool live(const Session& s) {
  return s.State != StateDone && s.State != StateError;
}

// Copies the stream of the document into the file, created or truncated.
Error writeFile(const Context& ctx, const api::Client& client, const std::string& ref, const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("%s could not be written: %s", fsutil::ToUtf8(path), std::strerror(errno));
  Error err = api::DownloadEditable(ctx, client, ref, [&](std::string_view piece) -> Error {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return Errorf("%s could not be written: %s", fsutil::ToUtf8(path), std::strerror(errno));
    return {};
  });
  // Closing flushes what is still buffered, so a full disk may show only now; the stream is
  // therefore tested again after it. A download error is reported first.
  out.close();
  if (err) return err;
  if (out.fail()) return Errorf("%s could not be written: %s", fsutil::ToUtf8(path), std::strerror(errno));
  return {};
}

}  // namespace

// The sessions are copied out so that mu_ is free while the threads are joined: a change callback
// on one of them may call Sessions, which takes mu_. Nothing is sent, and the folders stay.
Manager::~Manager() {
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) stopWatch(*s);
}

// The callback gets a copy and runs without s.mu, so it can call Sessions, which locks the same
// mutex.
void Manager::changed(session& s) {
  Session copy;
  {
    std::lock_guard lock(s.mu);
    copy = s.rec;
  }
  if (OnChange) OnChange(copy);
}

void Manager::fail(session& s, const ::tarnel::Error& err) {
  {
    std::lock_guard lock(s.mu);
    // A session discarded meanwhile stays done.
    if (s.rec.State == StateDone) return;
    s.rec.State = StateError;
    s.rec.Error = friendly(err);
  }
  changed(s);
}

std::shared_ptr<Manager::session> Manager::sessionOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Erases the entry under the lock and deletes afterwards, so slow disk work does not hold up the
// map. The whole session folder goes, with anything the application left beside the copy. A
// failure is only logged.
void Manager::forget(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  std::error_code ec;
  fs::remove_all(s->path.parent_path(), ec);
  if (ec)
    Log.Warn("edit: the folder could not be removed",
             {{"path", fsutil::ToUtf8(s->path.parent_path())}, {"error", ec.message()}});
}

bool Manager::inUse(const std::string& path) const {
  return InUse ? InUse(path) : edit::InUse(path);
}

::tarnel::Error Manager::open(const std::string& path) const {
  return Open ? Open(path) : edit::Open(path);
}

// Each run of other characters becomes one "_": "a//b" gives "a_b", followed by "-" and a number
// below a million.
std::string Manager::newID(std::string_view ref) const {
  std::string clean;
  bool run = false;
  for (char c : ref) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (keep) {
      clean.push_back(c);
      run = false;
    } else if (!run) {
      clean.push_back('_');
      run = true;
    }
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  // Adding a million before the second remainder keeps the number from being negative: -1 becomes
  // 999999.
  int64_t n = ((nanos % 1'000'000) + 1'000'000) % 1'000'000;
  // The caller holds mu_: a suffix that a live session already has moves on.
  for (;;) {
    std::string id = clean + "-" + std::to_string(n);
    if (!sessions_.contains(id)) return id;
    n = (n + 1) % 1'000'000;
  }
}

Manager::Started Manager::Start(const Context& ctx, const api::Client& client, std::string_view ref_in) {
  std::string ref(strutil::TrimSpace(ref_in));
  if (ref.empty()) return {.Err = NewError("edit: empty reference")};

  std::shared_ptr<session> existing;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) {
      std::lock_guard slock(s->mu);
      if (s->rec.Ref == ref && live(s->rec)) {
        existing = s;
        break;
      }
    }
  }
  if (existing) {
    Session copy;
    {
      std::lock_guard lock(existing->mu);
      copy = existing->rec;
    }
    // The session is still good if this fails, so the caller gets it without an error.
    if (Error e = open(copy.Path))
      Log.Warn("edit: the copy could not be opened again", {{"ref", ref}, {"error", e.Text()}});
    return {.Session = copy};
  }

  auto file = api::DescribeEditable(ctx, client, ref);
  if (!file) return {.Err = file.error()};
  std::string mime = file->Mime.value_or("");
  // The policy comes before the question, so the person is not asked about a document that would
  // be refused anyway.
  if (std::string why = Refuse(file->FileName, mime); !why.empty()) {
    Log.Warn("edit refused", {{"ref", ref}, {"file", file->FileName}, {"mime", mime}, {"why", why}});
    return {.Err = NewError(why)};
  }
  if (!Confirm) return {.Err = ErrNoConfirm};
  // Only the last path element is kept: "a/b.txt" is stored as "b.txt" in the session's folder.
  std::string name = baseName(file->FileName);
  if (!Confirm(
          Request{.Ref = ref, .Title = file->Title, .FileName = name, .Mime = mime, .Bytes = file->Bytes})) {
    Log.Info("edit declined by the person", {{"ref", ref}, {"file", file->FileName}});
    return {.Err = ErrDeclined};
  }

  auto s = std::make_shared<session>();
  {
    // Held from the choice of the ID until the session is in the map, so two calls cannot pick the
    // same one. If the folder cannot be made, no session is left behind.
    std::lock_guard lock(mu_);
    std::string id = newID(ref);
    fs::path folder = Dir / "edit" / fsutil::FromUtf8(id);
    if (Error e = fsutil::MkdirAll(folder, 0755)) return {.Err = e};
    s->path = folder / fsutil::FromUtf8(name);
    s->rec = Session{.ID = id,
                     .Ref = ref,
                     .Title = file->Title,
                     .FileName = name,
                     .Path = fsutil::ToUtf8(s->path),
                     .Version = file->Version,
                     .CanSave = file->CanSave,
                     .Reason = file->Reason.value_or(""),
                     .State = std::string(StateOpening),
                     .StartedAt = Now()};
    s->client = client;
    sessions_[id] = s;
  }
  changed(*s);

  // From here on a failure returns the session together with the error; it stays in the map, in
  // "error" and without a watch thread.
  auto finish = [&](const Error& err) -> Started {
    fail(*s, err);
    std::lock_guard lock(s->mu);
    return {.Session = s->rec, .Err = err};
  };
  if (Error e = writeFile(ctx, client, ref, s->path)) return finish(e);
  // A copy that could not be marked is removed and never opened.
  if (Error e = origin::Mark(s->path, Tarnel)) {
    std::error_code ec;
    fs::remove(s->path, ec);
    return finish(e);
  }
  auto mt = modTime(s->path);
  if (!mt) return finish(mt.error());
  {
    std::lock_guard lock(s->mu);
    s->mtime = *mt;
    s->uploaded = *mt;  // an untouched copy is never sent
    // Discard may have run during the download; its "done" must not be overwritten.
    if (s->rec.State == StateOpening) s->rec.State = StateEditing;
  }
  if (Error e = open(s->rec.Path)) return finish(Errorf("no se pudo abrir «%s»: %w", name, e));
  changed(*s);

  Session copy;
  {
    std::lock_guard lock(s->mu);
    copy = s->rec;
    // Tested under the lock that stopWatch takes: either stopped is seen here and no thread
    // starts, or stopWatch finds the thread and ends it.
    if (!s->stopped) {
      auto [wctx, cancel] = WithCancel(ctx);
      s->cancel = cancel;
      s->watcher = std::thread([this, s, wctx = wctx] { watch(wctx, s); });
    }
  }
  return {.Session = copy};
}

// With the defaults, a change noticed at 0 s is reported as saved at 2 s, where the quiet time
// also starts if the file is free; at 4 s only 2 s have passed, and at about 6 s the copy is sent.
// A new change or a program holding the file starts the count again.
void Manager::watch(const Context& ctx, const std::shared_ptr<session>& s) {
  const Duration poll = Poll > Duration::zero() ? Poll : Duration(2s);
  const Duration settle = Settle > Duration::zero() ? Settle : Duration(4s);
  // The quiet start: when the copy was first seen still and free (unset: none).
  bool quiet_set = false;
  SteadyTime quiet{};
  for (;;) {
    bool kicked = s->kick.WaitUntil(ctx, std::chrono::steady_clock::now() + poll);
    if (ctx.Done()) return;
    if (kicked) {
      std::lock_guard send(s->sendMu);
      // A kick skips both the quiet time and the in-use test.
      upload(ctx, *s, *s->client, true);
      continue;
    }
    auto mt = modTime(s->path);
    // The file may be gone briefly while an application replaces it; the next poll looks again.
    if (!mt) continue;
    bool saved = false;
    {
      std::lock_guard lock(s->mu);
      if (*mt != s->mtime) {
        // Still being written: left alone until it keeps still.
        s->mtime = *mt;
        quiet_set = false;
        continue;
      }
      if (*mt == s->uploaded) continue;
      // Only these states turn into "saved", so an error stays visible and the change is announced
      // once.
      if (s->rec.State == StateEditing || s->rec.State == StateUploaded) {
        s->rec.State = StateSaved;
        s->rec.SavedAt = sysTime(*mt);
        saved = true;
      }
    }
    if (saved) changed(*s);
    if (inUse(fsutil::ToUtf8(s->path))) {
      quiet_set = false;
      continue;
    }
    SteadyTime now = std::chrono::steady_clock::now();
    if (!quiet_set) {
      quiet_set = true;
      quiet = now;
      continue;
    }
    if (now - quiet >= settle) {
      std::lock_guard send(s->sendMu);
      upload(ctx, *s, *s->client, false);
      // After a failed send uploaded is still the old time, so the copy comes up again after
      // another quiet time.
      quiet_set = false;
    }
  }
}

// Returns without a notice when the file cannot be read or holds nothing unsent. forced changes
// only the log entry.
void Manager::upload(const Context& ctx, session& s, const api::Client& client, bool forced) {
  // Read before the send, so that uploaded never claims a change made while it was running.
  auto mt = modTime(s.path);
  std::string ref, name, path;
  bool refused = false;
  {
    std::lock_guard lock(s.mu);
    if (!mt || *mt == s.uploaded) return;
    if (!s.rec.CanSave) {
      s.rec.State = StateError;
      s.rec.Error = s.rec.Reason;
      refused = true;
    } else {
      s.rec.State = StateUploading;
    }
    ref = s.rec.Ref;
    name = s.rec.FileName;
  }
  changed(s);
  if (refused) return;
  std::string file = fsutil::ToUtf8(s.path);
  auto version = api::UploadVersion(ctx, client, ref, name, [file] { return api::OpenFile(file); });
  if (!version) {
    Log.Warn("edit: upload failed", {{"ref", ref}, {"error", version.error().Text()}});
    fail(s, version.error());
    return;
  }
  {
    std::lock_guard lock(s.mu);
    // A save made during the send differs from this time and is sent later.
    s.uploaded = *mt;
    s.rec.Version = *version;
    s.rec.UploadedAt = Now();
    s.rec.Error.clear();
    // A session discarded during the send keeps its "done".
    if (s.rec.State != StateDone) s.rec.State = StateUploaded;
  }
  changed(s);
  Log.Info("edit: version sent", {{"ref", ref}, {"version", *version}, {"forced", forced}});
}

// The handle and the thread are moved out under the lock, so a second call finds nothing to stop.
// The join happens without s.mu, which watch needs in order to reach its end.
void Manager::stopWatch(session& s) {
  CancelFunc cancel;
  std::thread watcher;
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    cancel = std::move(s.cancel);
    s.cancel = nullptr;
    watcher = std::move(s.watcher);
  }
  if (cancel) cancel();
  if (watcher.joinable()) {
    // Called from the watch task itself (a change callback that finishes the
    // session): it ends on its own once it returns.
    if (watcher.get_id() == std::this_thread::get_id()) {
      watcher.detach();
    } else {
      watcher.join();
    }
  }
}

::tarnel::Error Manager::Finish(const Context& ctx, const api::Client& client, const std::string& id) {
  std::shared_ptr<session> s = sessionOf(id);
  if (!s) return NewError("edit: unknown session");
  {
    // Waits for a send of the watch thread to end before looking at the state.
    std::lock_guard send(s->sendMu);
    bool due = false;
    {
      std::lock_guard lock(s->mu);
      due = live(s->rec);
    }
    if (due) upload(ctx, *s, client, true);
  }
  // sendMu has been released by now; held here, it could block the very thread being joined.
  stopWatch(*s);
  {
    std::lock_guard lock(s->mu);
    // A failed send keeps the session and its folder, so the person's changes are still on disk.
    if (s->rec.State == StateError) return NewError(s->rec.Error);
    s->rec.State = StateDone;
  }
  changed(*s);
  forget(id);
  return {};
}

void Manager::Discard(const std::string& id) {
  std::shared_ptr<session> s = sessionOf(id);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    // Set before the wait, so that a send failing meanwhile does not turn the session into an
    // error.
    s->rec.State = StateDone;
  }
  stopWatch(*s);
  changed(*s);
  forget(id);
}

// Clears the error first, then wakes watch, which sends at once if the copy differs from the last
// one sent.
void Manager::Retry(const std::string& id) {
  std::shared_ptr<session> s = sessionOf(id);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    if (s->rec.State == StateError) {
      s->rec.State = StateSaved;
      s->rec.Error.clear();
    }
  }
  s->kick.Send();
}

std::vector<Session> Manager::Sessions() const {
  std::vector<Session> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      std::lock_guard slock(s->mu);
      out.push_back(s->rec);
    }
  }
  // Sessions with the same start time stay in the map's order, by ID.
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.StartedAt > b.StartedAt; });
  return out;
}

}  // namespace tarnel::edit
