#include <unicode/uchar.h>

#include "internal/data/datafile_text.hpp"

namespace tarnel::data {

char32_t lowerRune(char32_t r) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

}  // namespace tarnel::data
