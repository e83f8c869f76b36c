// Self-update: the agent's side of it, one loop for the life of Run.
#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"

namespace tarnel::agent {

namespace {

class SelfUpdate : public LoopFeature {
 public:
  explicit SelfUpdate(const FeatureParams& p)
      : LoopFeature(p, {.Name = "self_update", .ServiceOnly = true}) {}
  void Run(const Context& ctx) override {
    // A development build has no release to compare itself with.
    if (api::kProgramVersion == "0.0.0-dev") return;
    LoopFeature::Run(ctx);
  }
};

}  // namespace

std::unique_ptr<Feature> SelfUpdateFeature(const FeatureParams& p) {
  return std::make_unique<SelfUpdate>(p);
}

}  // namespace tarnel::agent
