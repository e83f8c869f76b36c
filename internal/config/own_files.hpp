#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/log.hpp"

namespace tarnel::config::detail {

// How the files this program keeps for itself are read on start: a regular
// file only (a FIFO or a link to a device would hang or grow the process), and
// far below what any of them holds when sound.
inline constexpr fsutil::ReadOptions kOwnFileRead{.max_bytes = 16u << 20, .regular_only = true};

// True when the text of one of our JSON files is not a JSON object at all: a
// write cut short or bytes that are not ours. A JSON object with a field of
// another type may come from another version of the program and is reported
// as it stands, never moved away.
bool Damaged(std::string_view text);

}  // namespace tarnel::config::detail
