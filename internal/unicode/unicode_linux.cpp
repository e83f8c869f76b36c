// Case-blind comparison by ICU's simple case folding of each character.
#include "internal/unicode/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tarnel::unicode {

bool EqualFold(std::string_view a, std::string_view b) {
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  if (a.size() > kMax || b.size() > kMax) return a == b;
  const auto* sa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* sb = reinterpret_cast<const uint8_t*>(b.data());
  const auto na = static_cast<int32_t>(a.size());
  const auto nb = static_cast<int32_t>(b.size());
  int32_t i = 0;
  int32_t j = 0;
  while (i < na && j < nb) {
    int32_t start_a = i;
    int32_t start_b = j;
    UChar32 ca = 0;
    UChar32 cb = 0;
    U8_NEXT(sa, i, na, ca);
    U8_NEXT(sb, j, nb, cb);
    if (ca < 0 || cb < 0) {
      // Bytes that are not a character match only themselves.
      if (ca >= 0 || cb >= 0) return false;
      if (a.substr(start_a, i - start_a) != b.substr(start_b, j - start_b)) return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == na && j == nb;
}

}  // namespace tarnel::unicode
