#pragma once

#include "internal/base/fsutil.hpp"

namespace tarnel::config::detail {

// How the files this program keeps for itself are read on start: a regular
// file only (a FIFO or a link to a device would hang or grow the process), and
// far below what any of them holds when sound.
inline constexpr fsutil::ReadOptions kOwnFileRead{.max_bytes = 16u << 20, .regular_only = true};

}  // namespace tarnel::config::detail
