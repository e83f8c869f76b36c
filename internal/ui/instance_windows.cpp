// A named-pipe channel is still to come on Windows: every launch runs as the
// first one, so a second window may open beside the first.
#include "internal/ui/instance.hpp"

namespace tarnel::ui {

struct Instance::Impl {};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

Result<Instance::Acquired> Instance::Acquire(const std::string&, const std::string&,
                                             const std::vector<std::string>&, OnSecond) {
  return Acquired{.First = std::unique_ptr<Instance>(new Instance(std::make_unique<Impl>())),
                  .HandedOver = false};
}

}  // namespace tarnel::ui
