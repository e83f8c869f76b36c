// The bridge against a hostile local client on raw sockets: connections that
// never finish their headers, a body sent without the token, and what the
// programs this process starts inherit of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/bridge.hpp"
#include "internal/ui/host_log.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/window/curl_client.hpp"

namespace tarnel::ui {
namespace {

using namespace std::chrono_literals;
using testing::Do;

const PageFile kHostilePage[] = {{"index.html", "<p>page</p>"}};

std::unique_ptr<Bridge> startBridge(Bridge::Options opt = {}) {
  opt.Files = kHostilePage;
  auto b = Bridge::Start([](const Context&, const std::string&,
                            const json::Value& args) -> Result<json::Ordered> { return json::Ordered(args); },
                         opt);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? std::move(*b) : nullptr;
}

int portOf(const Bridge& b) {
  return std::stoi(b.Origin().substr(b.Origin().rfind(':') + 1));
}

// A raw connection to the bridge; reads wait at most 20 s, so that a test
// fails rather than hangs on a server that never answers.
struct Raw {
  int fd = -1;
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(std::string_view s) const {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Everything until the server closes (or the read deadline passes: then
  // timed_out is set).
  std::string ReadToEnd(bool* timed_out = nullptr) const {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (timed_out) *timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return got;
    }
  }
};

std::string hostHeader(int port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

TEST(BridgeHostile, ThePageStillAnswersWhileConnectionsHangInTheirHeaders) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge);
  int port = portOf(*bridge);
  // More half-sent requests than the bridge has connections.
  std::vector<std::unique_ptr<Raw>> loris;
  for (int i = 0; i < 100; ++i) {
    auto r = std::make_unique<Raw>(port);
    ASSERT_GE(r->fd, 0);
    r->Send("GET / HTTP/1.1\r\n" + hostHeader(port) + "X-Wait: ");
    loris.push_back(std::move(r));
  }
  for (int round = 0; round < 3; ++round) {
    auto r = Do({.Method = "POST",
                 .URL = bridge->Origin() + "/bridge/call",
                 .Headers = {"X-Bridge-Token: " + bridge->Token()},
                 .Body = R"({"name":"tarnel.UI.Echo","args":[1]})",
                 .TimeoutMs = 15000});
    EXPECT_EQ(r.Status, 200) << r.CurlError;
    EXPECT_EQ(r.Body, R"({"result":[1]})");
  }
}

TEST(BridgeHostile, HeadersThatDoNotArriveInTimeCloseTheConnection) {
  Bridge::Options opt;
  opt.HeaderTimeout = 300ms;
  auto bridge = startBridge(opt);
  ASSERT_TRUE(bridge);
  int port = portOf(*bridge);
  Raw silent(port);
  ASSERT_GE(silent.fd, 0);
  bool timed_out = false;
  EXPECT_EQ(silent.ReadToEnd(&timed_out), "");
  EXPECT_FALSE(timed_out) << "the bridge kept a connection that sent nothing";

  // A header that drips in, one byte at a time, is bound by the same deadline
  // for the whole of it, not for each read.
  Raw drip(port);
  ASSERT_GE(drip.fd, 0);
  std::thread sender([&] {
    std::string head = "GET / HTTP/1.1\r\n" + hostHeader(port) + "X-Pad: " + std::string(400, 'a');
    for (char ch : head) {
      if (!drip.Send(std::string_view(&ch, 1))) return;  // closed by the bridge
      std::this_thread::sleep_for(20ms);
    }
  });
  timed_out = false;
  EXPECT_EQ(drip.ReadToEnd(&timed_out), "");
  EXPECT_FALSE(timed_out) << "the bridge kept a connection that dripped its headers";
  ::shutdown(drip.fd, SHUT_RDWR);
  sender.join();
}

TEST(BridgeHostile, ABodyWithoutTheTokenIsRefusedBeforeItIsRead) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge);
  int port = portOf(*bridge);
  Raw big(port);
  ASSERT_GE(big.fd, 0);
  // The headers announce 16 MB; the answer comes without any of it sent.
  ASSERT_TRUE(big.Send("POST /bridge/call HTTP/1.1\r\n" + hostHeader(port) +
                       "Content-Type: application/json\r\nContent-Length: 16000000\r\n\r\n"));
  bool timed_out = false;
  std::string got = big.ReadToEnd(&timed_out);
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  EXPECT_FALSE(timed_out);

  // With the token the same call is read and answered, a large one too.
  std::string payload(2 << 20, 'x');
  auto r = Do({.Method = "POST",
               .URL = bridge->Origin() + "/bridge/call",
               .Headers = {"X-Bridge-Token: " + bridge->Token()},
               .Body = R"({"name":"tarnel.UI.Echo","args":[")" + payload + R"("]})",
               .TimeoutMs = 15000});
  EXPECT_EQ(r.Status, 200) << r.CurlError;
  EXPECT_EQ(r.Body.size(), payload.size() + std::string(R"({"result":[""]})").size());
}

TEST(BridgeHostile, ProgramsStartedBesideTheWindowInheritNeitherItsLogNorItsSockets) {
  tarnel::testing::TempDir tmp;
  auto log = RotatingFileThenStderr(tmp.path / "agent.log");
  log->Write("opened");
  auto bridge = startBridge();
  ASSERT_TRUE(bridge);
  // A connection held open, so that an accepted socket exists too.
  Raw held(portOf(*bridge));
  ASSERT_GE(held.fd, 0);
  ASSERT_TRUE(held.Send("GET / HTTP/1.1\r\n" + hostHeader(portOf(*bridge)) +
                        "X-Bridge-Token: " + bridge->Token() + "\r\n\r\n"));
  char first[16];
  ASSERT_GT(::recv(held.fd, first, sizeof first, 0), 0);
  // Started as any library would, not through this program's own runner.
  std::filesystem::path out = tmp.path / "fds.txt";
  std::string cmd = "ls -l /proc/$$/fd > '" + out.string() + "' 2>&1; true";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream listed;
  listed << std::ifstream(out).rdbuf();
  EXPECT_EQ(listed.str().find("agent.log"), std::string::npos) << listed.str();
  EXPECT_EQ(listed.str().find("socket:"), std::string::npos) << listed.str();
  EXPECT_EQ(::access((tmp.path / "agent.log").c_str(), F_OK), 0);
  EXPECT_EQ(std::filesystem::status(tmp.path / "agent.log").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace tarnel::ui
