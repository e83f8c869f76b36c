// Test peers of the fleet's tests (not part of the library): snmpd from the
// system run as a plain process on a loopback port, and a small agent on our
// own codec for answers snmpd will not give on demand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fleet/snmp.hpp"
#include "internal/fleet/snmp_ber.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::fleet::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Skips the test when a peer is missing, but fails it in CI.
#define TARNEL_NEED_PEER(ok, why)                            \
  do {                                                       \
    if (!(ok)) {                                             \
      if (::tarnel::fleet::testing::InCI()) FAIL() << (why); \
      GTEST_SKIP() << (why);                                 \
    }                                                        \
  } while (0)

inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a program to its end and returns what it printed on standard output.
inline std::optional<std::string> RunCapture(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("MIBS", "", 1);
    ::setenv("MIBDIRS", "/nonexistent", 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// snmpd with a configuration of the test's own. Start() writes the files into
// a temporary folder, starts the agent on a free loopback port and waits until
// it answers; the destructor stops it (TERM, then KILL) and removes the folder.
class Snmpd {
 public:
  Snmpd() = default;
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;
  ~Snmpd() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static bool Installed() { return !FindProgram("snmpd").empty(); }

  // The folder the configuration may refer to (data files of pass scripts).
  const std::filesystem::path& Dir() {
    if (dir_.empty()) dir_ = ::tarnel::testing::MakeTempDir("tarnel-snmpd");
    return dir_;
  }
  int Port() const { return port_; }
  const std::string& Address() const { return address_; }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(Dir() / name, std::ios::binary) << content;
  }

  // A pass script over a data file of "OID TYPE VALUE" lines, re-read at every
  // request, so that a test can change values between reads.
  std::string PassLine(const std::string& root, const std::string& data_file) {
    WriteFile("pass.sh", kPassScript);
    return "pass " + root + " /bin/sh " + (Dir() / "pass.sh").string() + " " + (Dir() / data_file).string();
  }

  // body: the configuration without the agent's address and community.
  // A fixed_port of 0 takes a free one; clients are the address itself unless
  // a source network is given.
  Error Start(const std::string& body, const std::string& address = "127.0.0.1",
              const std::vector<std::string>& views = {}, int fixed_port = 0,
              const std::string& clients = "") {
    std::string snmpd = FindProgram("snmpd");
    if (snmpd.empty()) return NewError("snmpd is not installed");
    address_ = address;
    std::filesystem::create_directories(Dir() / "persist");
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = fixed_port ? fixed_port : FreeUdpPort();
      std::string conf = "agentAddress udp:" + address + ":" + std::to_string(port_) + "\n";
      for (const auto& v : views) conf += "view fixture included " + v + "\n";
      const std::string& from = clients.empty() ? address : clients;
      conf += views.empty() ? "rocommunity public " + from + "\n"
                            : "rocommunity public " + from + " -V fixture\n";
      conf += body;
      WriteFile("snmpd.conf", conf);
      pid_ = ::fork();
      if (pid_ == 0) {
        std::string log = (Dir() / "snmpd.log").string();
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
          ::dup2(fileno(f), 1);
          ::dup2(fileno(f), 2);
        }
        ::setenv("MIBS", "", 1);
        ::setenv("MIBDIRS", "/nonexistent", 1);
        ::setenv("SNMP_PERSISTENT_DIR", (Dir() / "persist").c_str(), 1);
        std::string c = (Dir() / "snmpd.conf").string(), p = (Dir() / "snmpd.pid").string();
        ::execl(snmpd.c_str(), snmpd.c_str(), "-f", "-Lo", "-C", "-I", "-hr_print,hr_device", "-c", c.c_str(),
                "-p", p.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (waitReady()) return {};
      Stop();
    }
    return NewError("snmpd did not start; see " + (Dir() / "snmpd.log").string());
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 30; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  fleet::Settings Settings() const { return {"public", port_, std::chrono::seconds(2), 1}; }

 private:
  bool waitReady() {
    fleet::Settings s{"public", port_, std::chrono::milliseconds(200), 0};
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      auto conn = liveDial(Background(), address_, s);
      if (conn && (*conn)->Next("1.3.6.1").has_value()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static constexpr const char* kPassScript = R"(#!/bin/sh
DATA=$1; shift
op=$1; req=$2
[ "$op" = "-s" ] && { echo not-writable; exit 0; }
awk -v op="$op" -v req="$req" '
function cmp(a, b,   x, y, n, m, i) { n = split(a, x, "."); m = split(b, y, ".");
  for (i = 2; i <= n && i <= m; i++) { if (x[i] + 0 < y[i] + 0) return -1; if (x[i] + 0 > y[i] + 0) return 1 }
  return (n < m) ? -1 : (n > m) ? 1 : 0 }
/^[ \t]*(#|$)/ { next }
{ oid = $1; type = $2; $1 = ""; $2 = ""; val = substr($0, 3)
  if (op == "-g" && cmp(oid, req) == 0) { print oid; print type; print val; exit }
  if (op == "-n" && cmp(oid, req) > 0 && (best == "" || cmp(oid, best) < 0)) { best = oid; bt = type; bv = val } }
END { if (op == "-n" && best != "") { print best; print bt; print bv } }' "$DATA"
exit 0
)";

  std::filesystem::path dir_;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// What the fake agent sends back for one request: nothing (silence), or
// datagrams, each from the agent's own socket or from another one.
struct Outgoing {
  std::string bytes;
  bool from_other_socket = false;
};

// A small SNMP agent on 127.0.0.1 built on our own codec. The handler sees
// every decoded request with its number (from 1) and says what to send.
class FakeAgent {
 public:
  using Handler = std::function<std::vector<Outgoing>(const ber::Message& req, int n)>;

  explicit FakeAgent(Handler h) : handler_(std::move(h)) {
    fd_ = open();
    other_fd_ = open();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }

  int Port() const { return port_; }
  int Requests() const { return count_; }
  fleet::Settings Settings(Duration timeout = std::chrono::milliseconds(300), int retries = 0) const {
    return {"public", port_, timeout, retries};
  }

  // The answer to req carrying the given variables.
  static std::string Answer(const ber::Message& req, std::vector<ber::VarBind> vbs,
                            int64_t error_status = 0) {
    ber::Message m;
    m.community = req.community;
    m.pdu.type = ber::TagResponse;
    m.pdu.request_id = req.pdu.request_id;
    m.pdu.error_status = error_status;
    m.pdu.varbinds = std::move(vbs);
    return ber::Encode(m);
  }

  // A handler that serves a fixed table (get and get-next, endOfMibView past
  // its end, noSuchInstance for a get of a missing name).
  static Handler Table(std::map<std::string, ber::VarBind> by_oid) {
    struct Entry {
      ber::OID oid;
      ber::VarBind vb;
    };
    auto rows = std::make_shared<std::vector<Entry>>();
    for (auto& [k, vb] : by_oid) {
      vb.name = *ber::ParseOID(k);
      rows->push_back({vb.name, vb});
    }
    std::sort(rows->begin(), rows->end(),
              [](const Entry& a, const Entry& b) { return ber::CompareOID(a.oid, b.oid) < 0; });
    return [rows](const ber::Message& req, int) -> std::vector<Outgoing> {
      std::vector<ber::VarBind> out;
      for (const auto& asked : req.pdu.varbinds) {
        ber::VarBind vb{asked.name, ber::TagNoSuchInstance, {}};
        for (const auto& r : *rows) {
          int c = ber::CompareOID(r.oid, asked.name);
          if (req.pdu.type == ber::TagGetRequest && c == 0) vb = r.vb;
          if (req.pdu.type == ber::TagGetNextRequest && c > 0) {
            vb = r.vb;
            break;
          }
        }
        if (req.pdu.type == ber::TagGetNextRequest && vb.type == ber::TagNoSuchInstance) {
          vb.type = ber::TagEndOfMibView;
        }
        out.push_back(vb);
      }
      return {{Answer(req, out)}};
    };
  }

  static ber::VarBind Int(int64_t v) { return {{}, ber::TagInteger, ber::IntegerContent(v)}; }
  static ber::VarBind Unsigned(uint8_t tag, uint64_t v) { return {{}, tag, ber::UnsignedContent(v)}; }
  static ber::VarBind Octets(std::string v) { return {{}, ber::TagOctetString, std::move(v)}; }
  static ber::VarBind ObjectID(const std::string& v) {
    return {{}, ber::TagObjectIdentifier, ber::OIDContent(*ber::ParseOID(v))};
  }

 private:
  static int open() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  void loop() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto req = ber::Decode(std::string_view(buf, static_cast<size_t>(n)));
      if (!req) continue;
      int k = ++count_;
      for (const auto& o : handler_(*req, k)) {
        ::sendto(o.from_other_socket ? other_fd_ : fd_, o.bytes.data(), o.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1, other_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

}  // namespace tarnel::fleet::testing
