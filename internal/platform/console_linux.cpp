/*
 * Both calls return at once here, so callers need no platform check.
 */
#include "internal/platform/console.hpp"

namespace tarnel::platform {

void AttachParentConsole() {}

void FatalBox(std::string_view) {}

}  // namespace tarnel::platform
