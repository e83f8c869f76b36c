/*
 * Holds the print module's shared patterns and parses IP addresses by hand. Each pattern accessor
 * returns a reference to a static object that lives until the program ends, so callers may keep
 * it. IsIPv6 relies on IsIPv4 for a dotted tail, so a change to the IPv4 rules changes both.
 */
#include "internal/print/patterns.hpp"

#include <re2/re2.h>

#include <cctype>
#include <string>

namespace tarnel::print::patterns {

// Each is compiled at its first use (a function-local static: one thread
// compiles it, the others wait), not while the program loads: most runs of
// the program never need most of them.
const RE2& A3Paper() {
  static const RE2 re("(?i)^A3([A-Z]*)$");
  return re;
}
const RE2& IPv4InText() {
  // The neighbouring characters are part of the match, so the address itself has to be read from
  // group 1.
  static const RE2 re(
      R"((?:^|[^0-9A-Za-z.])((?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3})(?:[^0-9A-Za-z.]|$))");
  return re;
}
const RE2& VendorOptionName() {
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9_\-]{0,63}$)");
  return re;
}
const RE2& VendorOptionValue() {
  static const RE2 re(R"(^[A-Za-z0-9_.\-]{1,64}$)");
  return re;
}
const RE2& QueueNameRun() {
  static const RE2 re(R"([^A-Za-z0-9_\-]+)");
  return re;
}
const RE2& CopySuffix() {
  // Group 1 is lazy, which leaves the blanks before the suffix to \s*: "Sala (Kopie 1)" gives
  // "Sala", without a trailing space.
  static const RE2 re(
      R"((?i)^(.*?)\s*(\((copiar|copia|cópia|copy|kopie|copie)\s*\d+\)|-\s*copia(\s*\(\d+\))?)$)");
  return re;
}
const RE2& HostName() {
  static const RE2 re(R"(^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$)");
  return re;
}

}  // namespace tarnel::print::patterns

namespace tarnel::print {

bool IsIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + (text[i] - '0');
      // Stopping at the fourth digit also keeps value from overflowing on long input.
      if (++i - start > 3) return false;
    }
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

bool IsIPv6(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return false;
    text = text.substr(0, zone);
  }
  if (text.find(':') == std::string_view::npos) return false;
  int groups = 0;
  bool gap = false;
  size_t i = 0;
  if (text.starts_with("::")) {
    gap = true;
    i = 2;
  } else if (text.starts_with(":")) {
    return false;
  }
  while (i < text.size()) {
    size_t end = text.find(':', i);
    std::string_view piece = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      // An IPv4 address in the last two groups.
      if (!IsIPv4(piece)) return false;
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    if (end + 1 == text.size()) return false;  // a trailing lone ":"
    if (text[end + 1] == ':') {
      if (gap) return false;
      gap = true;
      i = end + 2;
    } else {
      i = end + 1;
    }
  }
  // "::" has to stand for at least one group, so with a gap seven groups is the limit; without one
  // exactly eight are needed.
  return gap ? groups < 8 : groups == 8;
}

}  // namespace tarnel::print
