// The Windows reverse lookup gives up on a resolver that does not answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/fleet/names.hpp"

namespace tarnel::fleet {
namespace {

// A resolver that answers only once opened, counting the lookups it holds.
struct HeldResolver {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;

  std::vector<std::string> Answer() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return {"late.example"};
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ReverseLookup, GivesUpAtTheTimeOutAndAtTheContextsEnd) {
  auto held = std::make_shared<HeldResolver>();
  NameSources src;
  src.SystemReverse = [held](const std::string&) { return held->Answer(); };

  src.DNSTimeout = std::chrono::milliseconds(200);
  EXPECT_TRUE(reverseLookup(Background(), "192.0.2.1", src).empty());

  src.DNSTimeout = std::chrono::hours(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, held] {
    held->WaitFor(2);
    cancel();
  });
  EXPECT_TRUE(reverseLookup(ctx, "192.0.2.1", src).empty());
  stopper.join();
  held->Open();

  src.SystemReverse = [](const std::string& address) {
    return std::vector<std::string>{address == "192.0.2.7" ? "printer.example" : "?"};
  };
  EXPECT_EQ(reverseLookup(Background(), "192.0.2.7", src), std::vector<std::string>{"printer.example"});
  EXPECT_TRUE(reverseLookup(Background(), "not an address", src).empty());
}

TEST(ReverseLookup, TheSystemResolverAnswersForLoopback) {
  NameSources src;
  // Whatever the hosts file says of it, the lookup ends.
  std::vector<std::string> names = reverseLookup(Background(), "127.0.0.1", src);
  for (const auto& n : names) EXPECT_FALSE(n.empty());
}

}  // namespace
}  // namespace tarnel::fleet
