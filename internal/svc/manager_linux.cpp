// No service manager here: administration says so, and the service run is
// the console run, until an interrupt or the termination signal.
#include "internal/base/signals.hpp"
#include "internal/svc/manager.hpp"

namespace tarnel::svc {

namespace {

class NoManager : public ServiceManager {
 public:
  Error Install(const Definition&) override { return ErrUnsupported; }
  Error Uninstall(const Definition&) override { return ErrUnsupported; }
  Error Start(const Definition&) override { return ErrUnsupported; }
  Error Stop(const Definition&) override { return ErrUnsupported; }
  Error Restart(const Definition&) override { return ErrUnsupported; }
  Result<RunState> Status(const Definition&) override { return Fail(ErrUnsupported); }
  bool UnderManager() override { return false; }
  Known Query(const std::string&) override { return {.Err = ErrUnsupported}; }
  Result<std::string> Description(const std::string&) override { return Fail(ErrUnsupported); }
  Error SetDescription(const std::string&, const std::string&) override { return ErrUnsupported; }

  Error Run(const Definition&, Program& p) override {
    StopSignals stop;
    Error err = p.Start();
    if (!err) {
      stop.Wait();
      err = p.Stop();
    }
    return err;
  }
};

}  // namespace

ServiceManager& platformManager() {
  static NoManager m;
  return m;
}

}  // namespace tarnel::svc
