/*
 * Opens a path with the system's opener, or with the hook if one is set.
 */
#include <mutex>

#include "internal/platform/shell.hpp"

namespace tarnel::platform {

namespace detail {
// The system's own opener (shell_linux.cpp, shell_windows.cpp).
Error shellOpen(const std::string& path);
}  // namespace detail

namespace {
std::mutex hookMu;
ShellOpenHook& hook() {
  static ShellOpenHook h;
  return h;
}
}  // namespace

void SetShellOpenHook(ShellOpenHook h) {
  std::lock_guard lock(hookMu);
  hook() = std::move(h);
}

Error ShellOpen(const std::string& path) {
  ShellOpenHook h;
  {
    // The hook is copied under the lock and called after it, so a slow hook blocks nobody and may
    // itself call SetShellOpenHook.
    std::lock_guard lock(hookMu);
    h = hook();
  }
  if (h) return h(path);
  return detail::shellOpen(path);
}

}  // namespace tarnel::platform
