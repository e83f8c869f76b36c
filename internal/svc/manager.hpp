// The service manager seam: the platform's Service Control Manager on
// Windows; elsewhere there is none, and the service run is a console run
// until an interrupt or the termination signal.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::svc {

enum class RunState { Running, Stopped, Unknown };

// What the service manager drives: Start returns at once, Stop returns once
// the work has ended.
class Program {
 public:
  virtual ~Program() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Each of these five fails wrapped as "Failed to <verb> <display name>: <cause>".
  virtual Error Install(const Definition& d) = 0;    // refused when it exists
  virtual Error Uninstall(const Definition& d) = 0;  // refused when it does not
  virtual Error Start(const Definition& d) = 0;      // does not wait
  virtual Error Stop(const Definition& d) = 0;       // waits until stopped
  virtual Error Restart(const Definition& d) = 0;    // stop and wait, then start
  // Running (or start pending), stopped (or stop pending, paused and its
  // transitions), or unknown; ErrNotInstalled for a service that is not there.
  virtual Result<RunState> Status(const Definition& d) = 0;
  // Whether this process was started by the service manager.
  virtual bool UnderManager() = 0;
  // Under the manager: Start, Stop at a stop or shutdown request, return.
  // From a console: Start, wait for an interrupt, Stop.
  virtual Error Run(const Definition& d, Program& p) = 0;

  struct Known {
    bool Installed = false;
    bool Running = false;
    Error Err{};
  };
  // With the connect and query-status rights alone.
  virtual Known Query(const std::string& name) = 0;
  // The installed description, or an error when it cannot be read.
  virtual Result<std::string> Description(const std::string& name) = 0;
  virtual Error SetDescription(const std::string& name, const std::string& text) = 0;
};

// The platform's manager.
ServiceManager& Manager();
// Replaces it (nullptr: the platform's again); for tests.
void SetManager(ServiceManager* m);

}  // namespace tarnel::svc
