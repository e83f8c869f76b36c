// The machine's own service control: the window's service card over
// internal/svc, each administration an elevated run of this program.
#include "internal/svc/svc.hpp"
#include "internal/ui/seams.hpp"

namespace tarnel::ui {

namespace {

// Answers the window's questions about the Windows service by forwarding each call to internal/svc
// and handing its errors back as they come. The folder, fixed at construction, is the only state
// kept, and only Query uses it: Install, Control and RunElevated pass on the caller's context and
// arguments alone.
class SystemControl : public ServiceControl {
 public:
  explicit SystemControl(std::filesystem::path folder) : folder_(std::move(folder)) {}

  ServiceState Query() override {
    svc::State s = svc::Query(folder_);
    // Status is left out here and stays empty unless the next step fills it, so a service that has
    // published nothing shows no status.
    ServiceState out{.Supported = s.Supported,
                     .Installed = s.Installed,
                     .Running = s.Running,
                     .Dir = s.Dir,
                     .Error = s.Error,
                     .Stale = s.Stale};
    if (s.Status) out.Status = svcstatus::ToJson(*s.Status);
    return out;
  }
  Error Install(const Context& ctx, const std::string& code, const std::string& name,
                const std::string& tarnel) override {
    return svc::Install(ctx, code, name, tarnel);
  }
  Error Control(const Context& ctx, const std::string& verb) override { return svc::control(ctx, verb); }
  Error RunElevated(const Context& ctx, const std::vector<std::string>& args) override {
    return svc::RunElevated(ctx, args);
  }

 private:
  const std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<ServiceControl> SystemServiceControl(std::filesystem::path folder) {
  return std::make_shared<SystemControl>(std::move(folder));
}

}  // namespace tarnel::ui
