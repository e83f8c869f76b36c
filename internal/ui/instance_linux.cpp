// The local channel is a Unix socket in the user's runtime folder. The first
// process sends a fresh nonce to each caller; the caller answers with its
// arguments and their HMAC over the nonce, so a recorded hand-over cannot be
// replayed and a caller without the key is turned away.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/crypto/crypto.hpp"
#include "internal/ui/instance.hpp"

namespace tarnel::ui {

namespace {

constexpr size_t kNonce = 32;
constexpr size_t kMac = 32;
constexpr uint32_t kMaxArgs = 1 << 20;
constexpr int kIoMillis = 5000;

std::string runtimeFolder() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return x;
  return "/tmp/tarnel-local-" + std::to_string(getuid());
}

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, kIoMillis) == 1 && (p.revents & events);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT)) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readAll(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    if (!waitFor(fd, POLLIN)) return false;
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + '\0';
  return out;
}

std::vector<std::string> split(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof(sa.sun_path) - 1));
  return sa;
}

// Hands args over; false when nobody listens.
Result<bool> handOver(const std::string& path, const std::string& key, const std::vector<std::string>& args) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("single instance: socket: %s", std::strerror(errno)));
  sockaddr_un sa = addressOf(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return false;
  }
  std::string nonce, ack;
  std::string payload = join(args);
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  bool ok = readAll(fd, nonce, kNonce);
  if (ok) {
    frame += payload + hmacSha256(key, nonce + payload);
    ok = writeAll(fd, frame) && readAll(fd, ack, 1) && ack == "k";
  }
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

  ~Impl() {
    if (wake[1] >= 0 && write(wake[1], "x", 1) < 0) {
      // The loop also ends on a closed pipe below.
    }
    if (loop.joinable()) loop.join();
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a stale socket is replaced at the next start anyway
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::vector<std::string> args;
      bool ok = take(fd, args);
      close(fd);
      if (ok) on_second(args);
    }
  }

  bool take(int fd, std::vector<std::string>& args) {
    // Only this user's own processes may talk to the window.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return false;
    auto nonce = crypto::RandomBytes(kNonce);
    if (!nonce || !writeAll(fd, *nonce)) return false;
    std::string head, payload, mac;
    if (!readAll(fd, head, 4)) return false;
    uint32_t n = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                 (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
    if (n > kMaxArgs || !readAll(fd, payload, n) || !readAll(fd, mac, kMac)) return false;
    if (!sameBytes(mac, hmacSha256(key, *nonce + payload))) return false;
    args = split(payload);
    return writeAll(fd, "k");
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

Result<Instance::Acquired> Instance::Acquire(const std::string& id, const std::string& key,
                                             const std::vector<std::string>& args, OnSecond on_second) {
  std::string folder = runtimeFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || st.st_uid != getuid())
    return Fail(Errorf("single instance: the folder %s is not this user's", folder));
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
    return Fail(Errorf("single instance: the folder %s is open to others", folder));
  std::string path = folder + "/" + id + ".sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return Fail(Errorf("single instance: the socket path %s is too long", path));

  // Two tries: a first process that appears between our look and our bind
  // gets the hand-over on the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto handed = handOver(path, key, args);
    if (!handed) return Fail(handed.error());
    if (*handed) return Acquired{.First = nullptr, .HandedOver = true};

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->key = key;
    impl->on_second = std::move(on_second);
    impl->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return Fail(Errorf("single instance: socket: %s", std::strerror(errno)));
    // Nobody answers on it: a socket left by a process that died.
    unlink(path.c_str());
    sockaddr_un sa = addressOf(path);
    mode_t old = umask(077);
    int rc = bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || listen(impl->listen_fd, 8) != 0) {
      on_second = std::move(impl->on_second);
      impl->path.clear();
      if (attempt == 0 && errno == EADDRINUSE) continue;
      return Fail(Errorf("single instance: %s: %s", path, std::strerror(errno)));
    }
    if (pipe2(impl->wake, O_CLOEXEC) != 0)
      return Fail(Errorf("single instance: pipe: %s", std::strerror(errno)));
    Impl* raw = impl.get();
    impl->loop = std::thread([raw] { raw->serve(); });
    return Acquired{.First = std::unique_ptr<Instance>(new Instance(std::move(impl))), .HandedOver = false};
  }
  return Fail(NewError("single instance: no first process could be reached or become"));
}

}  // namespace tarnel::ui
