// The printer fleet and the panel relay: the session's side of them.
#include "internal/agent/features.hpp"
#include "internal/api/config.hpp"

namespace tarnel::agent {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>>& PanelMethods() {
  static const std::set<std::string, std::less<>> methods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  return methods;
}

namespace {

class Fleet : public LoopFeature {
 public:
  explicit Fleet(const FeatureParams& p) : LoopFeature(p, {.Name = "fleet", .Every = 60s, .Kicked = true}) {}
  // A configuration asking for a reading now gets one.
  void Apply(const api::Config& cfg) override {
    if (cfg.Fleet && !cfg.Fleet->ReadNow.empty()) kick();
  }
};

class Panels : public LoopFeature {
 public:
  explicit Panels(const FeatureParams& p)
      : LoopFeature(p, {.Name = "panels", .First = 2s, .Every = 2s, .Kicked = true}) {}
  bool Take(const PushEvent& ev) override {
    if (ev.Name != "local.panel.request") return false;
    kick();
    return true;
  }
};

}  // namespace

std::unique_ptr<Feature> FleetFeature(const FeatureParams& p) {
  return std::make_unique<Fleet>(p);
}

std::unique_ptr<Feature> PanelsFeature(const FeatureParams& p) {
  return std::make_unique<Panels>(p);
}

}  // namespace tarnel::agent
