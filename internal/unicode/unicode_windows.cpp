// Case-blind comparison of UTF-8 texts as the file system compares names:
// character by character, through the system's ordinal comparison ignoring
// case; bytes that are not UTF-8 match only themselves. Lower-casing by the
// invariant locale's simple mapping.
#include "internal/unicode/unicode.hpp"

#include <windows.h>

#include <cstdint>

namespace tarnel::unicode {

namespace {

// The character at s[i], or -1 for bytes that are no character; i moves past
// what was read (at least one byte).
int32_t nextChar(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i++);
  if (b < 0x80) return b;
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (more < 0 || b > 0xF4) return -1;
  int32_t c = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return -1;
    c = (c << 6) | (byte(i++) & 0x3F);
  }
  static constexpr int32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  return c;
}

int toUtf16(int32_t c, wchar_t out[2]) {
  if (c < 0x10000) {
    out[0] = static_cast<wchar_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 + (c >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t start_a = i;
    size_t start_b = j;
    int32_t ca = nextChar(a, i);
    int32_t cb = nextChar(b, j);
    if (ca < 0 || cb < 0) {
      if (ca >= 0 || cb >= 0) return false;
      if (a.substr(start_a, i - start_a) != b.substr(start_b, j - start_b)) return false;
      continue;
    }
    if (ca == cb) continue;
    wchar_t wa[2];
    wchar_t wb[2];
    int na = toUtf16(ca, wa);
    int nb = toUtf16(cb, wb);
    if (CompareStringOrdinal(wa, na, wb, nb, TRUE) != CSTR_EQUAL) return false;
  }
  return i == a.size() && j == b.size();
}

char32_t LowerRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return r;
  wchar_t in[2];
  int n = 1;
  if (r < 0x10000) {
    in[0] = static_cast<wchar_t>(r);
  } else {
    in[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  }
  wchar_t out[4];
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  return r;
}

}  // namespace tarnel::unicode
