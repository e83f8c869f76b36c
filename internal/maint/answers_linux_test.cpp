// Whether a printer answers, against listeners of our own inside a network
// namespace: one printer that takes connections on 515 only, one that refuses
// them all, and one address whose packets are swallowed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/maint/maint.hpp"

namespace tarnel::maint {
namespace {

using namespace std::chrono_literals;

class PrinterNet : public ::testing::Test {
 protected:
  std::string name = "tarnel-answers-" + std::to_string(::getpid());
  bool made = false;
  int listener = -1;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root here";
    std::system(("ip netns del " + name + " 2>/dev/null").c_str());
    if (std::system(("ip netns add " + name).c_str()) != 0) GTEST_SKIP() << "ip netns add failed";
    made = true;
    ASSERT_EQ(std::system(("ip -n " + name + " link set lo up && ip -n " + name +
                           " addr add 10.78.0.2/24 dev lo && ip -n " + name +
                           " addr add 10.78.0.3/24 dev lo && ip -n " + name +
                           " link add v0 type veth peer name v1 && ip -n " + name +
                           " addr add 10.79.0.1/24 dev v0 && ip -n " + name + " link set v0 up && ip -n " +
                           name + " link set v1 up")
                              .c_str()),
              0);
    InNet([&] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(515);
      ::inet_pton(AF_INET, "10.78.0.2", &a.sin_addr);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(listener, 8), 0);
    });
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    if (made) std::system(("ip netns del " + name + " 2>/dev/null").c_str());
  }

  template <typename F>
  void InNet(F fn) {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      fn();
    });
    t.join();
  }
};

TEST_F(PrinterNet, OnlyAPrintingPortThatTakesTheConnectionCounts) {
  bool lpd = false, none = true, nowhere = true;
  Duration nowhere_took{};
  InNet([&] {
    lpd = printerAnswers(Background(), "10.78.0.2");
    none = printerAnswers(Background(), "10.78.0.3");  // refused at once on every port
    // Behind a link where no one answers for the address: each dial ends at its own time-out.
    auto start = std::chrono::steady_clock::now();
    nowhere = printerAnswersOn(Background(), "10.79.0.9", {9100, 631, 515}, 200ms);
    nowhere_took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_TRUE(lpd);
  EXPECT_FALSE(none);
  EXPECT_FALSE(nowhere);
  EXPECT_GE(nowhere_took, 600ms);
  EXPECT_LT(nowhere_took, 10s);  // not the system's own minutes of SYN retries

  // A cancelled context dials nothing.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool cancelled = true;
  InNet([&, c = ctx] { cancelled = printerAnswers(c, "10.78.0.2"); });
  EXPECT_FALSE(cancelled);
}

TEST(PrinterAnswers, Addresses) {
  EXPECT_EQ(dialAddress("10.0.0.5", 9100), "10.0.0.5:9100");
  EXPECT_EQ(dialAddress("fe80::1", 631), "[fe80::1]:631");
  EXPECT_EQ(dialAddress("printer.lan", 515), "printer.lan:515");
  // An IPv6 literal dials as such: nothing listens on the loopback's 9 (discard).
  EXPECT_FALSE(printerAnswersOn(Background(), "::1", {9}, 500ms));
  EXPECT_FALSE(printerAnswers(Background(), ""));
}

}  // namespace
}  // namespace tarnel::maint
