/*
 * Starts real daemons as child processes for tests and takes them down again. Spawn puts a child
 * at the head of its own process group with its output in a log file, and Child::Stop ends that
 * whole group. NetNamespace runs the ip tool through the same Spawn and enters the namespace on a
 * short-lived thread. EvePrinter builds on both: it starts a D-Bus daemon, avahi-daemon and
 * ippeveprinter in that order, waiting for each to show it is ready before going on, and its
 * destructor stops them in reverse. Readiness and exit are found by polling under a time limit.
 */
#include "tests/support/peers/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/strutil.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace tarnel::testpeers {

// The name alone decides the path, so processes that share a temp folder and pass the same name
// meet on one file: "cups" under /tmp gives /tmp/tarnel-cups.lock. O_CLOEXEC matters here, because
// a flock belongs to the open file description and a spawned child that inherited it would keep
// the lock after this object is gone.
HostLock::HostLock(const std::string& name) {
  const std::string path = (std::filesystem::temp_directory_path() / ("tarnel-" + name + ".lock")).string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    // A signal can interrupt the blocking wait, so EINTR tries again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

// The file itself stays: if it were unlinked, a waiter could hold the old file while a newcomer
// locks a new one under the same path.
HostLock::~HostLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0, left by the zeroed address, makes the kernel choose; getsockname then reads the choice
  // back. The result is 0 when any step fails. Nothing reserves the port once the socket is
  // closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the exact text "true" counts; CI=1 or an unset CI gives false.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// ---------------------------------------------------------------------------
// Processes

namespace {

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : strutil::Split(path ? path : "/usr/bin:/bin", ":")) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  // The sbin folders are tried as well, since a PATH may leave them out and system tools often
  // live there.
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Does not block, and reaps the child when it has ended. A later call for the same pid then gets
// ECHILD, which also counts as exited, so asking repeatedly is fine; status is filled only by the
// call that does the reaping.
bool exited(int pid, int* status = nullptr) {
  int st = 0;
  int r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid && status) *status = st;
  return r == pid || (r < 0 && errno == ECHILD);
}

// Runs a tool to its end; the error holds its output.
Error runTool(const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/tarnel-tool-XXXXXX";
  int lfd = ::mkstemp(tmpl);
  if (lfd < 0) return Errorf("mkstemp: %s", std::strerror(errno));
  ::close(lfd);
  // Spawn opens the log by path, so the temporary file is needed only for its unique name and its
  // descriptor is already closed.
  auto c = Spawn(argv, {}, tmpl);
  if (!c) {
    ::unlink(tmpl);
    return c.error();
  }
  int st = 0;
  ::waitpid(c->pid, &st, 0);
  std::ifstream in(tmpl);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  ::unlink(tmpl);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    // A tool ended by a signal has no exit code and is reported as -1.
    return Errorf("%s: exit %d: %s", strutil::Join(argv, " "), WIFEXITED(st) ? WEXITSTATUS(st) : -1,
                  std::string(strutil::TrimSpace(out)));
  }
  return {};
}

template <typename F>
bool waitFor(F&& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(30ms);
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts. The limit does not cut short a ready() that is itself slow.
  return ready();
}

// A Unix socket's file appears at bind, before the daemon listens: only a
// connection that goes through says it is ready.
bool acceptsUnix(const std::string& path) {
  sockaddr_un a{};
  // Leaves room for the terminating zero, which the zeroed struct supplies: with a 108-byte
  // sun_path the longest path accepted is 107 bytes.
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened reads as empty text, so a log can be polled before its process has
// created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

Result<Child> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& x : env) {
      // The names are compared with their "=", so an entry PATH=/x replaces PATH=/usr/bin but
      // leaves PATHEXT=... alone.
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) envs.emplace_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // The pointers lead into argv and envs, so envs must be complete before they are taken: a later
  // insert could move its strings.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error shares the open file of standard output, so both use one write offset and do
  // not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits blocked and ignored signals; clearing the mask and restoring the defaults
  // lets SIGTERM from Stop work whatever the test process has set.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  // Group 0 means a new group whose id is the child's own pid, which is what lets Stop signal
  // -pid.
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &at, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Fail(Errorf("start %s: %s", argv[0], std::strerror(rc)));
  return Child{pid};
}

// Sends SIGTERM to the group, waits up to 3 seconds for the leader, then kills and reaps it. The
// guard makes a second call do nothing and is vital: negating a pid of -1 would address process 1,
// and 0 would address the caller's own group. Child is a plain value, so only the copy Stop is
// called on forgets its pid.
void Child::Stop() {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  if (!waitFor([&] { return exited(pid); }, 3000ms)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::kill(-pid, SIGKILL);  // whatever of its group is left
  pid = -1;
}

// ---------------------------------------------------------------------------
// Network namespaces

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  if (::geteuid() != 0) return Fail(NewError("network namespaces need root"));
  if (!onPath("ip")) return Fail(NewError("the ip tool (iproute2) is not installed"));
  static std::atomic<int> counter{0};
  // The pid keeps test programs running side by side apart and the counter keeps namespaces within
  // one apart, as in tarnel-peers-1234-0 and tarnel-peers-1234-1.
  std::string name = fmt::format("tarnel-peers-{}-{}", ::getpid(), counter++);
  if (auto err = runTool({"ip", "netns", "add", name})) return Fail(err);
  // Owned from here on, so a failure to bring up loopback deletes the namespace again.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (auto err = runTool({"ip", "-n", name, "link", "set", "lo", "up"})) return Fail(err);
  return ns;
}

NetNamespace::~NetNamespace() {
  if (auto err = runTool({"ip", "netns", "del", name_})) ADD_FAILURE() << err.Text();
}

// setns moves only the calling thread, so the rest of the test stays in its own network. The join
// makes it sound for fn to capture the caller's locals by reference.
void NetNamespace::runInside(const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << name_ << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

// ---------------------------------------------------------------------------
// ippeveprinter

Result<std::unique_ptr<EvePrinter>> EvePrinter::Start(const Setup& s) {
  for (const char* tool : {"ippeveprinter", "avahi-daemon", "dbus-daemon", "unshare", "ip"}) {
    if (!onPath(tool)) return Fail(Errorf("%s is not installed", tool));
  }
  auto net = NetNamespace::Create();
  if (!net) return Fail(net.error());
  // Created before anything is started: each later error return destroys p, which stops the
  // children recorded so far and removes the namespace and folder.
  std::unique_ptr<EvePrinter> p(new EvePrinter());
  p->net_ = std::move(*net);
  p->dir_ = tarnel::testing::Utf8(tarnel::testing::MakeTempDir("tarnel-eve"));
  ::chmod(p->dir_.c_str(), 0755);
  const std::string& d = p->dir_;
  p->spool_ = d + "/spool";
  fs::create_directories(p->spool_);
  fs::create_directories(d + "/keys");
  writeFile(d + "/bus.conf",
            fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={}/bus.sock</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/><allow receive_sender="*"/></policy></busconfig>
)",
                        d));
  writeFile(d + "/avahi-daemon.conf",
            "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n[wide-area]\n"
            "enable-wide-area=no\n[publish]\npublish-addresses=no\npublish-hinfo=no\npublish-workstation=no\n"
            "publish-domain=no\n[reflector]\nenable-reflector=no\n");
  writeFile(d + "/attrs.conf", strutil::Join(s.attributes, "\n") + "\n");
  const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + d + "/bus.sock";
  const std::string& ns = p->net_->Name();

  // The bus runs outside the network namespace; its clients reach it through a socket file, which
  // network namespaces do not separate.
  auto dbus = Spawn({"dbus-daemon", "--config-file=" + d + "/bus.conf", "--nofork", "--nopidfile"}, {},
                    d + "/dbus.log");
  if (!dbus) return Fail(dbus.error());
  p->children_.push_back(*dbus);
  // The bounds only matter when a daemon is broken; a loaded machine takes
  // its time to start them.
  if (!waitFor([&] { return acceptsUnix(d + "/bus.sock"); }, 60000ms)) {
    return Fail(Errorf("dbus-daemon did not start: %s", readFile(d + "/dbus.log")));
  }

  // avahi-daemon keeps its pid file and socket under /run: give it a /run of
  // its own so that it meets no other avahi of the machine.
  auto avahi = Spawn({"ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c",
                      "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f " + d +
                          "/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits"},
                     {bus}, d + "/avahi.log");
  if (!avahi) return Fail(avahi.error());
  p->children_.push_back(*avahi);
  if (!waitFor(
          [&] { return readFile(d + "/avahi.log").find("Server startup complete") != std::string::npos; },
          60000ms)) {
    return Fail(Errorf("avahi-daemon did not start: %s", readFile(d + "/avahi.log")));
  }

  // Port 631 is private to the namespace, so it cannot clash with a print server on the host.
  auto eve = Spawn(
      {"ip", "netns", "exec", ns, "ippeveprinter", "-vv", "-n", "localhost", "-p", "631", "-d", p->spool_,
       "-k", "-K", s.tls ? d + "/keys" : d + "/no/such/folder", "-a", d + "/attrs.conf", "TestPrinter"},
      {bus}, d + "/eve.log");
  if (!eve) return Fail(eve.error());
  p->children_.push_back(*eve);
  auto listening = [&] {
    return p->net_->Run([] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(631);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    });
  };
  // An early exit ends the wait at once instead of using up the minute; the second check tells
  // that case from a printer that is listening.
  if (!waitFor([&] { return exited(eve->pid) || listening(); }, 60000ms) || exited(eve->pid)) {
    return Fail(Errorf("ippeveprinter did not start: %s", readFile(d + "/eve.log")));
  }
  return p;
}

EvePrinter::~EvePrinter() {
  // Reverse start order stops the printer before avahi-daemon, and both before the bus they use.
  // The namespace and the folder go only after the processes using them.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->Stop();
  net_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string EvePrinter::Log() const {
  return readFile(dir_ + "/eve.log");
}

}  // namespace tarnel::testpeers
