/*
 * Gives the IPP tests their peers: an in-process HTTP server, helpers that decode and build IPP
 * messages for its handlers, and a real printer program run in a private network namespace. The
 * server accepts on its own thread and serves one connection at a time, sharing its request list
 * with the test through a mutex. The printer side stacks up in order: namespace, temporary folder,
 * D-Bus, avahi, then ippeveprinter, each waited for before the next starts. Teardown runs the
 * other way, processes first, then namespace, then folder. Entering a namespace happens on a
 * short-lived thread, so the test's own thread stays where it was.
 */
#include "internal/print/ipp_fixtures_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/strutil.hpp"

extern char** environ;

namespace tarnel::print::testpeer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool InCI() {
  const char* ci = std::getenv("CI");
  // The match is exact: CI=1 or CI=TRUE counts as not being under CI.
  return ci && std::string_view(ci) == "true";
}

// ---------------------------------------------------------------------------
// Responder

Responder::Responder(Handler h, const std::string& host, int port) : handler_(std::move(h)) {
  bool v6 = host.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 16) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error(fmt::format("listen on {} port {}: {}", host, port, why));
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 the kernel picks a free port at bind, so the real number is read back from the
  // socket instead of being copied from the argument.
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, because loop() uses listen_fd_ and the other members as soon as it runs.
  thread_ = std::thread([this] { loop(); });
}

Responder::~Responder() {
  // The loop sees the flag within about 50 ms when idle, or after the connection it is serving.
  // The join comes before the close so that the thread cannot poll a descriptor that is already
  // closed.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<HttpRequest> Responder::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Responder::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout is what lets the loop look at stop_ again when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before anything is read, so a client that is hung up on, such as one trying TLS,
    // raises Connections() without adding to Requests().
    ++connections_;
    serve(fd);
    ::close(fd);
  }
}

namespace {

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process. A short send is continued with the remaining bytes.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until buf holds at least `want` bytes; false at the end or on error.
bool fill(int fd, std::string& buf, size_t want) {
  char tmp[65536];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    // One read may bring more than was asked for. The surplus stays in buf, so callers cut out
    // what they need by length.
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

void Responder::serve(int fd) {
  // Bounds each recv to 5 seconds. Without it a client that goes silent would hold this thread,
  // and with it the join in the destructor.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  size_t head_end;
  for (;;) {
    if ((head_end = buf.find("\r\n\r\n")) != std::string::npos) break;
    // A TLS hello or anything else that is not HTTP: hang up, as a plain
    // HTTP printer would.
    if (!buf.empty() && !std::isalpha(static_cast<unsigned char>(buf[0]))) return;
    // Asking for size + 1 means "at least one more byte", whatever amount arrives. The size limit
    // ends a header that never finishes.
    if (buf.size() > 65536 || !fill(fd, buf, buf.size() + 1)) return;
  }
  HttpRequest req;
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  // From "POST /ipp/print HTTP/1.1" this takes "POST" and "/ipp/print"; the version is ignored.
  first >> req.method >> req.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Lower-case keys allow the fixed-name lookups below. When a header is repeated, the last
    // value wins.
    req.headers[strutil::ToLower(line.substr(0, colon))] =
        std::string(strutil::TrimSpace(line.substr(colon + 1)));
  }
  // Skips the four bytes of the blank line. Body bytes that arrived together with the head are
  // already in rest.
  std::string rest = buf.substr(head_end + 4);
  // A client that sent this header may hold back its body until the interim reply arrives, so it
  // has to go out before the body is read.
  if (strutil::EqualFold(req.headers["expect"], "100-continue")) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    size_t n = std::stoul(it->second);
    if (!fill(fd, rest, n)) return;
    req.body = rest.substr(0, n);
  } else if (strutil::EqualFold(req.headers["transfer-encoding"], "chunked")) {
    // Walks the chunks by offset. For "4\r\nabcd\r\n0\r\n\r\n", eol is 1 and n is 4, so the data
    // starts at 3 and pos moves to 9; there the size is 0 and the loop ends. Consumed bytes stay
    // in rest, which keeps the offsets valid.
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
        if (!fill(fd, rest, rest.size() + 1)) return;
      }
      size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (!fill(fd, rest, eol + 2 + n + 2)) return;
      req.body.append(rest, eol + 2, n);
      pos = eol + 2 + n + 2;
      if (n == 0) break;
    }
  }
  {
    // Stored before the handler runs, so a client that has its reply can already find the request
    // in Requests(). The lock ends with this block, which lets a handler call Requests() without
    // deadlock.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  HttpReply r = handler_(req);
  if (r.hang_up) return;
  sendAll(fd,
          fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                      r.status, reason(r.status), r.content_type, r.body.size()));
  sendAll(fd, r.body);
  ::shutdown(fd, SHUT_WR);
}

std::pair<ipp::Message, std::string> DecodeRequest(const HttpRequest& r) {
  size_t used = 0;
  // used receives the length of the IPP message; what follows it in the body is the document, as
  // in a Print-Job.
  auto m = ipp::Decode(r.body, &used);
  if (!m) {
    ADD_FAILURE() << "undecodable request: " << m.error().Text();
    return {};
  }
  return {std::move(*m), r.body.substr(used)};
}

HttpReply IppReply(const ipp::Message& request, uint16_t status, std::vector<ipp::Group> groups) {
  ipp::Message m;
  // Version and request id are echoed so that the client can match the reply to its request.
  m.Ver = request.Ver;
  m.Code = status;
  m.RequestID = request.RequestID;
  auto& op = m.AddGroup(ipp::GroupTag::Operation);
  // IPP wants charset and natural language as the first two operation attributes, in this order.
  op.Add("attributes-charset", ipp::Value::Charset("utf-8"));
  op.Add("attributes-natural-language", ipp::Value::Language("en"));
  for (auto& g : groups) m.Groups.push_back(std::move(g));
  auto bytes = ipp::Encode(m);
  if (!bytes) ADD_FAILURE() << bytes.error().Text();
  // HTTP status stays 200 even when status is an IPP error, since IPP reports its errors inside
  // the message.
  return HttpReply{200, "application/ipp", bytes ? *bytes : ""};
}

// ---------------------------------------------------------------------------
// Processes

namespace {

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : strutil::Split(path ? path : "/usr/bin:/bin", ":")) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  // The system folders are looked at too, because an ordinary user's PATH often leaves them out.
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool exited(int pid, int* status = nullptr) {
  int st = 0;
  int r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid && status) *status = st;
  // ECHILD means an earlier call already reaped the child, so asking again still gives true.
  // status is filled only by the call that does the reaping.
  return r == pid || (r < 0 && errno == ECHILD);
}

// Runs a tool to its end; the error holds its output.
Error runTool(const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/tarnel-tool-XXXXXX";
  // mkstemp is used to reserve a unique name; the descriptor is closed because Spawn opens the
  // file by path for the child.
  int lfd = ::mkstemp(tmpl);
  if (lfd < 0) return Errorf("mkstemp: %s", std::strerror(errno));
  ::close(lfd);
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
  // A tool killed by a signal has no exit code and is reported as -1.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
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
  // One last check after the deadline catches a condition that became true during the final sleep.
  return ready();
}

std::string readFile(const std::string& path) {
  // A file that does not exist yet reads as empty, so a log can be polled before its writer has
  // created it.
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
      // Compares names up to and including "=", so an entry "PATH=/x" in env drops the inherited
      // PATH and nothing else.
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) envs.emplace_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cargv, cenv;
  // The pointer arrays borrow from argv and envs, so neither may change between here and the
  // spawn.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order: stdout is opened first, then stderr is made a copy of it, so both
  // share one log and one file offset.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise pass through exec; an empty mask and default
  // actions make sure SIGTERM works on the child.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  // Group 0 makes the child leader of a new group whose id is its pid, which Child::Stop relies on
  // when it signals -pid.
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

void Child::Stop() {
  // Negating -1 would address process 1, and 0 would address the caller's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // Allows 3 seconds for a clean exit, then kills and reaps, so no zombie remains.
  if (!waitFor([&] { return exited(pid); }, 3000ms)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::kill(-pid, SIGKILL);  // whatever of its group is left
  // Makes a second Stop() do nothing.
  pid = -1;
}

// ---------------------------------------------------------------------------
// Network namespaces

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  if (::geteuid() != 0) return Fail(NewError("network namespaces need root"));
  if (!onPath("ip")) return Fail(NewError("the ip tool (iproute2) is not installed"));
  static std::atomic<int> counter{0};
  // The pid separates test processes running side by side, the counter separates namespaces within
  // one process.
  std::string name = fmt::format("tarnel-print-{}-{}", ::getpid(), counter++);
  if (auto err = runTool({"ip", "netns", "add", name})) return Fail(err);
  // Owned from here on, so if bringing up lo fails, the destructor deletes the namespace again.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (auto err = runTool({"ip", "-n", name, "link", "set", "lo", "up"})) return Fail(err);
  return ns;
}

NetNamespace::~NetNamespace() {
  if (auto err = runTool({"ip", "netns", "del", name_})) ADD_FAILURE() << err.Text();
}

void NetNamespace::runInside(const std::function<void()>& fn) {
  // setns with CLONE_NEWNET moves the calling thread alone. A throwaway thread is moved, and
  // joining it keeps the references captured by fn valid.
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
  // p owns each piece as soon as it exists, so an early return below cleans up through
  // ~EvePrinter.
  std::unique_ptr<EvePrinter> p(new EvePrinter());
  p->net_ = std::move(*net);
  char tmpl[] = "/tmp/tarnel-eve-XXXXXX";
  if (!::mkdtemp(tmpl)) return Fail(Errorf("mkdtemp: %s", std::strerror(errno)));
  // mkdtemp creates the folder with mode 0700; the chmod lets other accounts enter it.
  p->dir_ = tmpl;
  ::chmod(tmpl, 0755);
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
  // Points avahi and ippeveprinter at the private bus instead of the machine's own.
  const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + d + "/bus.sock";
  const std::string& ns = p->net_->Name();

  // The bus may stay outside the network namespace, since a Unix socket with a path is reached
  // through the file system. --nofork keeps the daemon under the pid that Spawn returned.
  auto dbus = Spawn({"dbus-daemon", "--config-file=" + d + "/bus.conf", "--nofork", "--nopidfile"}, {},
                    d + "/dbus.log");
  if (!dbus) return Fail(dbus.error());
  p->children_.push_back(*dbus);
  if (!waitFor([&] { return fs::exists(d + "/bus.sock"); }, 5000ms)) {
    return Fail(Errorf("dbus-daemon did not start: %s", readFile(d + "/dbus.log")));
  }

  // avahi-daemon keeps its pid file and socket under /run: give it a /run of
  // its own so that it meets no other avahi of the machine.
  auto avahi = Spawn({"ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c",
                      "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f " + d +
                          "/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits"},
                     {bus}, d + "/avahi.log");
  if (!avahi) return Fail(avahi.error());
  // Recorded before the wait, so a start that times out still gets stopped.
  p->children_.push_back(*avahi);
  if (!waitFor(
          [&] { return readFile(d + "/avahi.log").find("Server startup complete") != std::string::npos; },
          10000ms)) {
    return Fail(Errorf("avahi-daemon did not start: %s", readFile(d + "/avahi.log")));
  }

  // -k keeps the job files in the spool for tests to read, and -vv produces the log they search.
  auto eve = Spawn(
      {"ip", "netns", "exec", ns, "ippeveprinter", "-vv", "-n", "localhost", "-p", "631", "-d", p->spool_,
       "-k", "-K", s.tls ? d + "/keys" : d + "/no/such/folder", "-a", d + "/attrs.conf", "TestPrinter"},
      {bus}, d + "/eve.log");
  if (!eve) return Fail(eve.error());
  p->children_.push_back(*eve);
  // The connection is tried from inside the namespace, because its loopback is separate from the
  // machine's.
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
  // Stops waiting as soon as the process dies. The second exited() tells death from readiness, and
  // works even if the first one reaped the child.
  if (!waitFor([&] { return exited(eve->pid) || listening(); }, 10000ms) || exited(eve->pid)) {
    return Fail(Errorf("ippeveprinter did not start: %s", readFile(d + "/eve.log")));
  }
  return p;
}

EvePrinter::~EvePrinter() {
  // Reverse start order stops the printer before avahi, and avahi before the bus both use.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->Stop();
  net_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps file system errors from being thrown out of the destructor.
    fs::remove_all(dir_, ec);
  }
}

std::string EvePrinter::Log() const {
  return readFile(dir_ + "/eve.log");
}

}  // namespace tarnel::print::testpeer
