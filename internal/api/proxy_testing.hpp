// tinyproxy as a real HTTP proxy on a loopback port, with its own
// configuration file and log in a temporary folder, for the tests of the
// proxy choice.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/error.hpp"
#include "internal/base/proc.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/tarnel/server.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::api::testing {

class Tinyproxy {
 public:
  // Fails with the reason when tinyproxy is not installed or does not start.
  static Result<std::unique_ptr<Tinyproxy>> Start() {
    Result<std::filesystem::path> bin = proc::LookPath("tinyproxy");
    if (!bin) {
      std::error_code ec;
      if (!std::filesystem::exists("/usr/bin/tinyproxy", ec))
        return Fail(NewError("tinyproxy is not installed"));
      bin = std::filesystem::path("/usr/bin/tinyproxy");
    }
    auto tp = std::unique_ptr<Tinyproxy>(new Tinyproxy());
    tp->dir_ = ::tarnel::testing::MakeTempDir("tarnel-tinyproxy");
    tp->port_ = stub::Server::ClosedPort();
    {
      std::ofstream conf(tp->dir_ / "tinyproxy.conf");
      conf << "Port " << tp->port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 30\n"
           << "LogFile \"" << (tp->dir_ / "tinyproxy.log").string() << "\"\n"
           << "LogLevel Connect\n"
           << "PidFile \"" << (tp->dir_ / "tinyproxy.pid").string() << "\"\n"
           << "MaxClients 20\n"
           << "Allow 127.0.0.1\n"
           << "DisableViaHeader Yes\n";
    }
    Result<testpeers::Child> child =
        testpeers::Spawn({bin->string(), "-d", "-c", (tp->dir_ / "tinyproxy.conf").string()}, {},
                         (tp->dir_ / "stdout.txt").string());
    if (!child) return Fail(child.error());
    tp->child_ = *child;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (listening(tp->port_)) return tp;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return Fail(NewError("tinyproxy did not start: " + tp->Output()));
  }

  ~Tinyproxy() {
    child_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  // The log of the requests it took ("Request (file descriptor N): GET http://... HTTP/1.1").
  std::string Log() const { return read(dir_ / "tinyproxy.log"); }
  std::string Output() const { return read(dir_ / "stdout.txt"); }

 private:
  Tinyproxy() = default;
  static bool listening(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  testpeers::Child child_;
};

}  // namespace tarnel::api::testing
