// The virtual printer's glue: started with each session, its queues synced
// with each configuration.
#include "internal/agent/features.hpp"
#include "internal/config/config.hpp"

namespace tarnel::agent {

namespace {

class VirtualPrinter : public Feature {
 public:
  explicit VirtualPrinter(const FeatureParams& p) : p_(p) {}
  std::string_view Name() const override { return "printer"; }
  void Run(const Context&) override {
    if (!p_.Cfg || !p_.Cfg->Printer().Enabled) return;
    p_.Log.Warn("printer: could not start", {{"error", "the virtual printer is not part of this build"}});
  }

 private:
  const FeatureParams p_;
};

}  // namespace

std::unique_ptr<Feature> VirtualPrinterFeature(const FeatureParams& p) {
  return std::make_unique<VirtualPrinter>(p);
}

}  // namespace tarnel::agent
