/*
 * Reports folder changes on Linux through one inotify descriptor, with an eventfd beside it so
 * that a waiting reader can be woken. Add records the path behind each watch descriptor; Next
 * polls both descriptors, and parse turns the raw records into full paths through that table.
 * Close and the end of a context write to the same eventfd, so Next looks at closed_ and the
 * context on each turn to learn why it woke.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/fsutil.hpp"
#include "internal/watch/fileops.hpp"
#include "internal/watch/notifier.hpp"

namespace tarnel::watch {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

class Inotify : public Notifier {
 public:
  Inotify(int ifd, int wake) : ifd_(ifd), wake_(wake) {}
  ~Inotify() override {
    ::close(ifd_);
    ::close(wake_);
  }

  Error Add(const std::string& dir) override {
    int wd = ::inotify_add_watch(ifd_, dir.c_str(), kMask);
    if (wd < 0) return fsutil::MakePathError("inotify_add_watch", fsutil::FromUtf8(dir), errno);
    std::lock_guard lock(mu_);
    // inotify returns the same descriptor for a directory already watched, so adding it again
    // replaces its path.
    dirs_[wd] = dir;
    return {};
  }

  Result<std::vector<ChangeEvent>> Next(const Context& ctx) override {
    auto hook = ctx.OnDone([this] { wakeUp(); });
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      if (closed_) return Fail(ErrNotifierClosed);
      if (Error e = ctx.Err()) return Fail(e);
      struct pollfd fds[2] = {{ifd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("watch: poll: %s", std::strerror(errno)));
      }
      if (fds[1].revents) {
        // Reading sets the eventfd's counter back to zero; left standing, a wake-up from one ended
        // context would make later polls return at once.
        uint64_t v;
        // Leave the wake-up counted for a Close, so that every later Next sees it.
        if (!closed_ && ::read(wake_, &v, sizeof v) < 0 && errno != EAGAIN) {
          return Fail(Errorf("watch: read: %s", std::strerror(errno)));
        }
        continue;
      }
      ssize_t got = ::read(ifd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(Errorf("watch: read inotify: %s", std::strerror(errno)));
      }
      return parse(buf, static_cast<size_t>(got));
    }
  }

  void Close() override {
    closed_ = true;
    wakeUp();
  }

 private:
  void wakeUp() {
    uint64_t one = 1;
    // The write fails when the counter is full, but then the descriptor is already readable and
    // the wake-up stands.
    [[maybe_unused]] ssize_t rc = ::write(wake_, &one, sizeof one);
  }

  std::vector<ChangeEvent> parse(const char* buf, size_t len) {
    std::vector<ChangeEvent> out;
    std::lock_guard lock(mu_);
    for (size_t off = 0; off + sizeof(struct inotify_event) <= len;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // ev->len counts the name with its padding: a 16-byte header and a len of 16 put the next
      // record 32 bytes on.
      off += sizeof(struct inotify_event) + ev->len;
      // An overflow record carries descriptor -1, so it is handled before the lookup, which would
      // discard it.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.push_back({});
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(it);  // the folder went; its watch with it
        continue;
      }
      ChangeEvent ce;
      // A len of 0 means the watched folder itself changed. The view ends at the first NUL, which
      // leaves out the padding.
      ce.Path = ev->len > 0 ? fsutil::JoinPath(it->second, std::string_view(ev->name)) : it->second;
      ce.Created = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      out.push_back(std::move(ce));
    }
    return out;
  }

  int ifd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<int, std::string> dirs_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> NewNotifier() {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Fail(Errorf("watch: inotify_init1: %s", std::strerror(errno)));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(ifd);
    return Fail(Errorf("watch: eventfd: %s", std::strerror(err)));
  }
  return std::unique_ptr<Notifier>(new Inotify(ifd, wake));
}

}  // namespace tarnel::watch
