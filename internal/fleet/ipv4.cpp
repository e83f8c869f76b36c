// IPv4 addresses as text, shared by the sweep and the printer names.
#include <charconv>

#include <fmt/format.h>

#include "internal/base/strutil.hpp"
#include "internal/fleet/sweep.hpp"

namespace tarnel::fleet {

std::string IPv4String(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  std::string lower = strutil::ToLower(text);
  for (std::string_view mapped : {"::ffff:", "0:0:0:0:0:ffff:"}) {
    if (lower.starts_with(mapped) && lower.find('.') != std::string::npos) {
      text.remove_prefix(mapped.size());
      break;
    }
  }
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // One to three digits, no leading zero (an octal reading would differ).
    if (j == i || j - i > 3 || (j - i > 1 && text[i] == '0')) return std::nullopt;
    unsigned v = 0;
    std::from_chars(text.data() + i, text.data() + j, v);
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    i = j;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace tarnel::fleet
