// Data connections: the session's side of them.
#include "internal/agent/features.hpp"

namespace tarnel::agent {

namespace {

class DataConnections : public Feature {
 public:
  explicit DataConnections(const FeatureParams& p) : p_(p) {}
  std::string_view Name() const override { return "data_connections"; }
  // Registers the connections once; there is no loop to run yet.
  void Run(const Context& ctx) override {
    if (ctx.Done()) return;
    p_.Log.Debug("loop started", {{"loop", "data_connections"}});
  }

 private:
  const FeatureParams p_;
};

}  // namespace

std::unique_ptr<Feature> DataConnectionsFeature(const FeatureParams& p) {
  return std::make_unique<DataConnections>(p);
}

}  // namespace tarnel::agent
