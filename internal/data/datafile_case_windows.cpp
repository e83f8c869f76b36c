// The invariant locale's lower-casing, one character at a time: the simple
// mapping, the same whatever language the user's system speaks.
#include <windows.h>

#include "internal/data/datafile_text.hpp"

namespace tarnel::data {

char32_t lowerRune(char32_t r) {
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

}  // namespace tarnel::data
