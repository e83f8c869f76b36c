#include "internal/svc/manager.hpp"

#include <atomic>

namespace tarnel::svc {

ServiceManager& platformManager();

namespace {
std::atomic<ServiceManager*> replaced{nullptr};
}

ServiceManager& Manager() {
  ServiceManager* m = replaced.load();
  return m ? *m : platformManager();
}

void SetManager(ServiceManager* m) {
  replaced = m;
}

}  // namespace tarnel::svc
