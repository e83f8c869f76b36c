/*
 * Adapts the folder watcher of watch and the uploader of upload to the interfaces a session works
 * with, handing most calls straight on. The classes stay in the unnamed namespace, so callers get
 * them as interface pointers from the functions at the end. Each constructor connects the
 * callbacks it was given before it returns, hence before Run can start. Run then holds its thread
 * until the context ends, while the other calls reach the same wrapped object. Idle fills the
 * engine's place without sending.
 */
#include "internal/agent/intake.hpp"

#include <mutex>

#include "internal/api/endpoints_intake.hpp"
#include "internal/history/job.hpp"
#include "internal/upload/upload.hpp"
#include "internal/watch/finalize.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::agent {

namespace {

class Idle : public UploadEngine {
 public:
  explicit Idle(const UploaderParams& p) : max_(p.MaxUploadBytes), chunk_(p.ChunkBytes) {}
  // Blocks rather than returning at once, since Run is expected to last until the context ends.
  void Run(const Context& ctx) override { ctx.Wait(); }
  void SetLimits(int64_t max_upload_bytes, int64_t chunk_bytes) override {
    std::lock_guard lock(mu_);
    if (max_upload_bytes > 0) max_ = max_upload_bytes;
    if (chunk_bytes > 0) chunk_ = chunk_bytes;
  }
  void Pause() override {}
  void Resume() override {}
  void Kick() override {}

 private:
  std::mutex mu_;
  int64_t max_;
  int64_t chunk_;
};

class WatcherAdapter : public FolderWatcher {
 public:
  explicit WatcherAdapter(const WatcherParams& p) : w_(p.Store, p.Log, p.Folder) { w_.OnQueued = p.OnQueued; }
  void Run(const Context& ctx) override { w_.Run(ctx); }
  void Update(const WatchFolder& folder) override { w_.Update(folder); }
  WatchFolder Folder() const override { return w_.Folder(); }
  WatcherState State() const override {
    // The two WatcherState types are distinct, so the fields are carried over one by one.
    watch::WatcherState s = w_.State();
    return {.State = s.State, .Error = s.Error};
  }
  // The settings are asked of the watcher at each call; no second copy is kept here that an Update
  // could leave behind.
  Result<int64_t> PurgeSent(SysTime now) override { return watch::PurgeSent(now, w_.Folder()); }
  void Kick() override { w_.Kick(); }

 private:
  watch::Watcher w_;
};

class Engine : public UploadEngine {
 public:
  explicit Engine(const UploaderParams& p) : u_(p.Client, p.Store, p.AccountID, p.Log) {
    u_.Workers = p.Workers;
    u_.SetLimits({.MaxUploadBytes = p.MaxUploadBytes, .ChunkBytes = p.ChunkBytes});
    if (p.FolderLookup) {
      // The lookup is copied into the closure, which outlives the parameters. On a miss the
      // uploader gets an empty Folder with false, whatever the lookup wrote into f.
      u_.Folders = [lookup = p.FolderLookup](const std::string& uuid) {
        WatchFolder f;
        bool found = lookup(uuid, f);
        return std::pair(found ? f : watch::Folder{}, found);
      };
    }
    if (p.OnOutcome) {
      u_.OnEvent = [on = p.OnOutcome](const upload::Event& ev) { on(json::DumpCompact(ev.ToJson())); };
    }
    u_.OnDisconnected = p.OnDisconnected;
  }
  void Run(const Context& ctx) override { u_.Run(ctx); }
  // Unlike Idle, this filters nothing: a value of 0 or less reaches the uploader as it is.
  void SetLimits(int64_t max_upload_bytes, int64_t chunk_bytes) override {
    u_.SetLimits({.MaxUploadBytes = max_upload_bytes, .ChunkBytes = chunk_bytes});
  }
  void Pause() override { u_.SetPaused(true); }
  void Resume() override { u_.SetPaused(false); }
  void Kick() override { u_.Kick(); }
  Result<api::IntakeResult> SendFile(const Context& ctx, const std::string& path, const std::string& channel,
                                     const std::string& source,
                                     const std::optional<std::map<std::string, json::Value>>& fields,
                                     bool force) override {
    return u_.SendFile(ctx, path, channel, source, fields, force);
  }

 private:
  upload::Uploader u_;
};

}  // namespace

Result<api::IntakeResult> UploadEngine::SendFile(const Context&, const std::string&, const std::string&,
                                                 const std::string&,
                                                 const std::optional<std::map<std::string, json::Value>>&,
                                                 bool) {
  // Fails before looking at the arguments. An engine that does not override SendFile, such as
  // Idle, answers with this.
  return Fail(NewError("this build's upload engine sends no chosen file"));
}

std::unique_ptr<UploadEngine> IdleUploader(const UploaderParams& params) {
  return std::make_unique<Idle>(params);
}

std::unique_ptr<FolderWatcher> FolderWatcherOf(const WatcherParams& params) {
  return std::make_unique<WatcherAdapter>(params);
}

std::unique_ptr<UploadEngine> UploaderOf(const UploaderParams& params) {
  return std::make_unique<Engine>(params);
}

history::Job MirrorJob(const api::Job& job, const std::string& account_id) {
  return upload::Mirror(account_id, job);
}

}  // namespace tarnel::agent
