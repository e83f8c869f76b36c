/*
 * Reports folder changes on Windows through one I/O completion port shared by the watched folders.
 * Add opens a folder, ties its handle to the port with the DirWatch address as key, and starts an
 * overlapped read. Next takes one completion, turns its records into events and starts that
 * folder's read again, or drops the folder when the read failed. Close and the end of a context
 * post a packet of their own, after which Next checks closed_ and the context.
 */
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/watch/fileops.hpp"
#include "internal/watch/notifier.hpp"

namespace tarnel::watch {
namespace {

// The other keys on the port are DirWatch addresses, so 0 cannot be mistaken for a folder.
constexpr ULONG_PTR kWakeKey = 0;
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

std::string narrow(const wchar_t* w, size_t n) {
  if (n == 0) return {};
  // The first call measures the UTF-8 length and the second fills the string. The explicit n is
  // needed because the names in the change records have no terminator.
  int len = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

// One folder's handle with its pending ReadDirectoryChangesW, completed on
// the notifier's completion port.
struct DirWatch {
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  std::string path;
  alignas(DWORD) char buf[64 * 1024];
  bool pending = false;
};

class DirChanges : public Notifier {
 public:
  explicit DirChanges(HANDLE port) : port_(port) {}
  ~DirChanges() override {
    std::lock_guard lock(mu_);
    for (auto& w : watches_) {
      if (w->pending) {
        CancelIoEx(w->dir, &w->ov);
        DWORD n = 0;
        GetOverlappedResult(w->dir, &w->ov, &n, TRUE);  // the buffer must outlive the read
      }
      CloseHandle(w->dir);
    }
    CloseHandle(port_);
  }

  Error Add(const std::string& dir) override {
    // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS, and the sharing flags let other
    // programs go on writing, renaming and deleting while it is watched.
    HANDLE h = CreateFileW(fsutil::FromUtf8(dir).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return Errorf("watch: open %s: error %d", dir, static_cast<int>(GetLastError()));
    // Allocated on its own because the system writes into buf and ov while a read is pending and
    // the port holds the address as key: it must not move when watches_ grows.
    auto w = std::make_unique<DirWatch>();
    w->dir = h;
    w->path = dir;
    if (!CreateIoCompletionPort(h, port_, reinterpret_cast<ULONG_PTR>(w.get()), 0)) {
      CloseHandle(h);
      return Errorf("watch: completion port for %s: error %d", dir, static_cast<int>(GetLastError()));
    }
    // Held from before the read starts until the entry is in watches_: a change may complete at
    // once, and Next must then wait until drop could find the folder.
    std::lock_guard lock(mu_);
    if (!issue(*w)) {
      CloseHandle(h);
      return Errorf("watch: ReadDirectoryChangesW %s: error %d", dir, static_cast<int>(GetLastError()));
    }
    watches_.push_back(std::move(w));
    return {};
  }

  Result<std::vector<ChangeEvent>> Next(const Context& ctx) override {
    auto hook = ctx.OnDone([this] { PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); });
    for (;;) {
      if (closed_) return Fail(ErrNotifierClosed);
      if (Error e = ctx.Err()) return Fail(e);
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
      if (key == kWakeKey) continue;
      std::lock_guard lock(mu_);
      auto* w = reinterpret_cast<DirWatch*>(key);
      w->pending = false;
      if (!ok) {
        // The folder went away or its handle broke: that folder is no longer watched.
        drop(w);
        return std::vector<ChangeEvent>{ChangeEvent{}};
      }
      std::vector<ChangeEvent> out;
      if (bytes == 0) {
        out.push_back({});  // the buffer overflowed: anything may have changed
      } else {
        // NextEntryOffset counts from the current record, not from the start of the buffer, and is
        // 0 in the last one.
        for (DWORD off = 0;;) {
          auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w->buf + off);
          ChangeEvent ev;
          // FileNameLength is in bytes: 10 bytes are 5 wide characters.
          ev.Path = fsutil::JoinPath(w->path, narrow(info->FileName, info->FileNameLength / sizeof(WCHAR)));
          ev.Created = info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_RENAMED_NEW_NAME;
          out.push_back(std::move(ev));
          if (info->NextEntryOffset == 0) break;
          off += info->NextEntryOffset;
        }
      }
      // The next read reuses the same buffer, so it starts after the records are copied out.
      // Changes made in between are kept by the system for the open handle. If the read cannot
      // start, the folder is dropped but the events gathered are still returned.
      if (!issue(*w)) drop(w);
      return out;
    }
  }

  void Close() override {
    closed_ = true;
    PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr);
  }

 private:
  bool issue(DirWatch& w) {
    w.ov = OVERLAPPED{};
    w.pending =
        ReadDirectoryChangesW(w.dir, w.buf, sizeof w.buf, FALSE, kFilter, nullptr, &w.ov, nullptr) != 0;
    return w.pending;
  }

  void drop(DirWatch* w) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->get() == w) {
        CloseHandle(w->dir);
        watches_.erase(it);
        return;
      }
    }
  }

  HANDLE port_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<DirWatch>> watches_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> NewNotifier() {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) return Fail(Errorf("watch: CreateIoCompletionPort: error %d", static_cast<int>(GetLastError())));
  return std::unique_ptr<Notifier>(new DirChanges(port));
}

}  // namespace tarnel::watch
