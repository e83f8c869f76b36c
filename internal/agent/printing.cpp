// Printing of the Tarnel's jobs and output files, the print log and the
// installation orders: the session's side of them.
#include "internal/agent/features.hpp"
#include "internal/api/config.hpp"
#include "internal/print/install_orders.hpp"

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

// The Tarnel's installation orders: carried out by the service every minute,
// offered to the person in a window (print::Installs does the work).
class Installs : public Feature {
 public:
  explicit Installs(const FeatureParams& p)
      : p_(p), installs_({.Service = p.Service, .Log = p.Log, .Client = p.Client, .Changed = p.Changed}) {}
  std::string_view Name() const override { return "installs"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", "installs"}});
    RunLoop(ctx, {.every = 1min}, [&] { installs_.installTick(ctx); });
  }
  void Apply(const api::Config& cfg) override { installs_.Apply(cfg.Installs); }

 private:
  const FeatureParams p_;
  print::Installs installs_;
};

}  // namespace

std::unique_ptr<Feature> PrintingFeature(const FeatureParams& p) {
  return std::make_unique<Printing>(p);
}

std::unique_ptr<Feature> PrintLogFeature(const FeatureParams& p) {
  return std::make_unique<LoopFeature>(p, LoopSpec{.Name = "print_log", .Every = 10min, .ServiceOnly = true});
}

std::unique_ptr<Feature> InstallsFeature(const FeatureParams& p) {
  return std::make_unique<Installs>(p);
}

}  // namespace tarnel::agent
