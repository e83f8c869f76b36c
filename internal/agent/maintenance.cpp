// Queue maintenance and diagnostics: the session's side of them.
#include "internal/agent/features.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>>& QueueFindingTypes() {
  static const std::set<std::string, std::less<>> types = {
      "queue_stopped", "queue_offline", "job_stuck", "job_undelivered", "wsd_port", "duplicate_queue"};
  return types;
}

namespace {

// A loop that each new configuration kicks.
class KickedByConfig : public LoopFeature {
 public:
  using LoopFeature::LoopFeature;
  void Apply(const api::Config&) override { kick(); }
};

}  // namespace

std::unique_ptr<Feature> RepointsFeature(const FeatureParams& p) {
  return std::make_unique<LoopFeature>(p, LoopSpec{.Name = "repoints", .Every = 5min});
}

std::unique_ptr<Feature> FindingsFeature(const FeatureParams& p) {
  return std::make_unique<LoopFeature>(p, LoopSpec{.Name = "findings", .Every = 30s, .Kicked = true});
}

std::unique_ptr<Feature> MaintenanceFeature(const FeatureParams& p) {
  return std::make_unique<LoopFeature>(
      p, LoopSpec{.Name = "maintenance", .First = 90s, .Every = 10min, .Kicked = true});
}

std::unique_ptr<Feature> FixOrdersFeature(const FeatureParams& p) {
  return std::make_unique<KickedByConfig>(
      p, LoopSpec{.Name = "fix_orders", .Every = 1min, .Kicked = true, .ServiceOnly = true});
}

std::unique_ptr<Feature> NetQueuesFeature(const FeatureParams& p) {
  // A kick during the first delay stays pending for the first round.
  return std::make_unique<LoopFeature>(
      p,
      LoopSpec{
          .Name = "net_queues", .First = 120s, .Every = 15min, .Kicked = true, .KickEndsFirstDelay = false});
}

std::unique_ptr<Feature> OperationsFeature(const FeatureParams& p) {
  return std::make_unique<KickedByConfig>(p, LoopSpec{.Name = "operations", .Every = 1min, .Kicked = true});
}

}  // namespace tarnel::agent
