// Printing of the Tarnel's jobs and output files, the print log and the
// installation orders: the session's side of them.
#include "internal/agent/features.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

namespace {

class Printing : public LoopFeature {
 public:
  explicit Printing(const FeatureParams& p) : LoopFeature(p, {.Name = "printing", .Kicked = true}) {}
  bool Take(const PushEvent& ev) override {
    if (ev.Name != "local.print.job" && ev.Name != "local.output.file" && ev.Name != "local.data.run" &&
        ev.Name != "local.data.write")
      return false;
    kick();
    return true;
  }
  // Which local queues are shared is not decided without the print backend,
  // so the heartbeat's printer list stays null.

 protected:
  Duration every() const override { return p_.HeartbeatEvery ? p_.HeartbeatEvery() : 60s; }
};

}  // namespace

std::unique_ptr<Feature> PrintingFeature(const FeatureParams& p) {
  return std::make_unique<Printing>(p);
}

std::unique_ptr<Feature> PrintLogFeature(const FeatureParams& p) {
  return std::make_unique<LoopFeature>(p, LoopSpec{.Name = "print_log", .Every = 10min, .ServiceOnly = true});
}

std::unique_ptr<Feature> InstallsFeature(const FeatureParams& p) {
  return std::make_unique<LoopFeature>(p, LoopSpec{.Name = "installs", .Every = 1min});
}

}  // namespace tarnel::agent
