// The window's log: agent.log rotated by size, every line also on standard
// error.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/log.hpp"

namespace tarnel::ui {

struct Rotation {
  uintmax_t MaxBytes = 5 << 20;
  int Keep = 3;  // old files: path.1 (newest) … path.Keep
  std::chrono::hours MaxAge{24 * 30};
};
std::shared_ptr<LogSink> RotatingFileThenStderr(const std::filesystem::path& path, Rotation r = {});

}  // namespace tarnel::ui
