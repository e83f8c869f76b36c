#include "internal/base/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// The signal lands on whichever thread has it unblocked; the stop context
// ends either way, the process lives on, and the old handling comes back.
TEST(StopSignals, ASignalOnAnyThreadCancelsAndTheOldHandlingReturns) {
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction before {};
    ASSERT_EQ(sigaction(sig, nullptr, &before), 0);
    {
      StopSignals stop;
      EXPECT_FALSE(stop.ctx().Err());
      std::thread other([sig] { ::kill(::getpid(), sig); });
      other.join();
      EXPECT_FALSE(stop.ctx().WaitUntil(std::chrono::steady_clock::now() + 60s)) << sig;
      EXPECT_TRUE(stop.ctx().Err());
      ::raise(sig);  // a second one is taken as well
    }
    struct sigaction after {};
    ASSERT_EQ(sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig;
  }
}

}  // namespace
}  // namespace tarnel
