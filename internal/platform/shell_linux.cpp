#include <filesystem>

#include "internal/base/detach.hpp"
#include "internal/platform/shell.hpp"

namespace tarnel::platform::detail {

Error shellOpen(const std::string& path) {
  // An absolute path, so that no name is ever read as an option of xdg-open.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Errorf("open %s: %s", path, ec.message());
  // Not waited for: the opener may stay as long as the program it starts.
  Result<int> started = proc::StartDetached({.program = "xdg-open", .args = {abs.string()}});
  if (!started) return Errorf("open %s: xdg-open could not be started: %w", path, started.error());
  return {};
}

}  // namespace tarnel::platform::detail
