// The local channel is a Unix socket in a folder of the user's own: the
// runtime folder when the session has one, else a folder of the shared
// temporary one named after the user, and when another user took that name
// first, a folder under the user's home. Both ends check that the other is
// a process of the same user (SO_PEERCRED) before anything passes; the
// exchange itself is in instance_wire.hpp.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/crypto/crypto.hpp"
#include "internal/ui/instance.hpp"
#include "internal/ui/instance_wire.hpp"

namespace tarnel::ui {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Where the socket may live, in the order both ends look.
std::vector<std::string> candidateFolders() {
  std::vector<std::string> out;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) out.emplace_back(x);
  std::string tmp = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) tmp = t;
  out.push_back(tmp + "/tarnel-local-" + std::to_string(getuid()));
  if (std::string home = homeFolder(); !home.empty()) out.push_back(home + "/.cache/tarnel-local");
  return out;
}

// Whether folder is this user's own: a real folder (not a link), owned by
// this user and closed to others (closed here when it was not). With create,
// a missing folder is made.
bool ownFolder(const std::string& folder, bool create) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (lstat(folder.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

int millisLeft(Deadline d) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for events on fd until the deadline; false at the deadline, at an
// error, or when wake (when given) becomes readable.
bool waitFor(int fd, short events, int wake, Deadline d) {
  for (;;) {
    int left = millisLeft(d);
    if (left == 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = poll(p, wake >= 0 ? 2 : 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && p[1].revents) return false;
    return p[0].revents != 0;
  }
}

bool writeAll(int fd, std::string_view data, int wake, Deadline d) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, wake, d)) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readAll(int fd, std::string& out, size_t n, int wake, Deadline d) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    if (!waitFor(fd, POLLIN, wake, d)) return false;
    ssize_t r = recv(fd, out.data() + got, n - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<uid_t> peerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof(sa.sun_path) - 1));
  return sa;
}

bool fits(const std::string& path) {
  return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// Hands args over; false when nobody listens at path.
Result<bool> handOver(const std::string& path, const std::string& key, const std::vector<std::string>& args) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("single instance: socket: %s", std::strerror(errno)));
  sockaddr_un sa = addressOf(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return false;
  }
  // The arguments may carry a pairing code: only this user's own process
  // may have them.
  if (auto peer = peerUser(fd); !peer || *peer != getuid()) {
    close(fd);
    return Fail(Errorf("single instance: %s is held by another user's process", path));
  }
  Deadline d = std::chrono::steady_clock::now() + wire::kHandOverDeadline;
  std::string nonce, ack;
  bool ok = readAll(fd, nonce, wire::kNonce, -1, d) && writeAll(fd, wire::Frame(key, nonce, args), -1, d) &&
            readAll(fd, ack, 1, -1, d) && ack[0] == wire::kAck;
  close(fd);
  if (!ok) return Fail(NewError("the running window did not take the hand-over"));
  return true;
}

}  // namespace

struct Instance::Impl {
  std::string path;
  std::string key;
  OnSecond on_second;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread loop;

  std::mutex mu;  // active and stopping
  std::condition_variable cv;
  int active = 0;
  bool stopping = false;
  std::mutex call_mu;  // one hand-over handled at a time

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (wake[1] >= 0 && write(wake[1], "x", 1) < 0) {
      // The callers' waits also end at their own deadlines.
    }
    if (loop.joinable()) loop.join();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return active == 0; });
    }
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a stale socket is replaced at the next start anyway
  }

  void serve() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || active < wire::kMaxCallers; });
        if (stopping) return;
      }
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu);
        ++active;
      }
      std::thread([this, fd] {
        std::vector<std::string> args;
        bool ok = take(fd, args);
        close(fd);
        if (ok) {
          std::lock_guard call(call_mu);
          bool stop = false;
          {
            std::lock_guard lock(mu);
            stop = stopping;
          }
          if (!stop) on_second(args);
        }
        std::lock_guard lock(mu);
        --active;
        cv.notify_all();
      }).detach();
    }
  }

  bool take(int fd, std::vector<std::string>& args) {
    // Only this user's own processes may talk to the window.
    if (auto peer = peerUser(fd); !peer || *peer != getuid()) return false;
    Deadline d = std::chrono::steady_clock::now() + wire::kServeDeadline;
    auto nonce = crypto::RandomBytes(wire::kNonce);
    if (!nonce || !writeAll(fd, *nonce, wake[0], d)) return false;
    std::string head, payload, mac;
    if (!readAll(fd, head, wire::kHead, wake[0], d)) return false;
    uint32_t n = wire::Length(head);
    if (n > wire::kMaxArgs || !readAll(fd, payload, n, wake[0], d) ||
        !readAll(fd, mac, wire::kMac, wake[0], d))
      return false;
    if (!wire::Authentic(key, *nonce, payload, mac)) return false;
    args = wire::Split(payload);
    return writeAll(fd, std::string(1, wire::kAck), wake[0], d);
  }
};

std::optional<std::string> urlLaunch() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args = wire::Split(all);
  if (args.size() != 2 || args[1].find("://") == std::string::npos) return std::nullopt;
  return args[1];
}

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

Result<Instance::Acquired> Instance::Acquire(const std::string& id, const std::string& key,
                                             const std::vector<std::string>& args, OnSecond on_second) {
  std::vector<std::string> folders = candidateFolders();
  Error last;
  // Two tries: a first process that appears between our look and our bind
  // gets the hand-over on the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A running first process may sit in any of the folders that are this
    // user's own: the one it took depended on what was there then.
    std::string own;
    for (const auto& folder : folders) {
      bool mine = ownFolder(folder, own.empty());
      if (!mine) continue;
      std::string path = folder + "/" + id + ".sock";
      if (!fits(path)) continue;
      if (own.empty()) own = path;
      auto handed = handOver(path, key, args);
      if (!handed) return Fail(handed.error());
      if (*handed) return Acquired{.First = nullptr, .HandedOver = true};
    }
    if (own.empty()) return Fail(NewError("single instance: no folder of this user's own to listen in"));

    auto impl = std::make_unique<Impl>();
    impl->key = key;
    impl->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return Fail(Errorf("single instance: socket: %s", std::strerror(errno)));
    sockaddr_un sa = addressOf(own);
    auto bindOwn = [&] {
      mode_t old = umask(077);
      int rc = bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      umask(old);
      return rc;
    };
    int rc = bindOwn();
    if (rc != 0 && errno == EADDRINUSE) {
      // Nobody answered on it above: a socket left by a process that died,
      // unless a first process has just started.
      auto handed = handOver(own, key, args);
      if (!handed) return Fail(handed.error());
      if (*handed) return Acquired{.First = nullptr, .HandedOver = true};
      unlink(own.c_str());
      rc = bindOwn();
    }
    if (rc != 0 || listen(impl->listen_fd, 8) != 0) {
      int e = errno;
      if (attempt == 0 && e == EADDRINUSE) continue;
      return Fail(Errorf("single instance: %s: %s", own, std::strerror(e)));
    }
    impl->path = own;
    if (pipe2(impl->wake, O_CLOEXEC) != 0)
      return Fail(Errorf("single instance: pipe: %s", std::strerror(errno)));
    impl->on_second = std::move(on_second);
    Impl* raw = impl.get();
    impl->loop = std::thread([raw] { raw->serve(); });
    return Acquired{.First = std::unique_ptr<Instance>(new Instance(std::move(impl))), .HandedOver = false};
  }
  return Fail(NewError("single instance: no first process could be reached or become"));
}

}  // namespace tarnel::ui
