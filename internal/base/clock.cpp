/*
 * Holds the process clock in an atomic pointer, so one thread may swap it while others call Now().
 */
#include "internal/base/clock.hpp"

namespace tarnel {
namespace {
class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};
const RealClock kReal;
std::atomic<const Clock*> g_clock{&kReal};
}  // namespace

const Clock& SystemClock() { return kReal; }
SysTime Now() { return g_clock.load()->Now(); }
void SetClock(const Clock* c) { g_clock.store(c ? c : &kReal); }

}  // namespace tarnel
