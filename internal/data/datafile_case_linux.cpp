// ICU's simple lower-casing, one character at a time. ICU is loaded at the
// first use (as the database clients are, sql_libs.hpp): the program does not
// map it at start.
#include <unicode/uchar.h>

#include "internal/data/datafile_text.hpp"
#include "internal/data/sql_libs.hpp"

namespace tarnel::data {

namespace {

namespace icu_calls {
TARNEL_LIB_POINTER(u_tolower)
}  // namespace icu_calls

#define TARNEL_ICU_VERSION_STR2(x) #x
#define TARNEL_ICU_VERSION_STR(x) TARNEL_ICU_VERSION_STR2(x)

bool icuLoaded() {
  static const bool ok =
      driver::loadLibrary({"libicuuc.so." TARNEL_ICU_VERSION_STR(U_ICU_VERSION_MAJOR_NUM)},
                          {driver::LibCall{TARNEL_ICU_VERSION_STR(u_tolower), &icu_calls::u_tolower}})
          .empty();
  return ok;
}

}  // namespace

char32_t lowerRune(char32_t r) {
  // Without ICU beside the program, ASCII letters alone.
  if (!icuLoaded()) return r >= U'A' && r <= U'Z' ? r + (U'a' - U'A') : r;
  return static_cast<char32_t>(icu_calls::u_tolower(static_cast<UChar32>(r)));
}

}  // namespace tarnel::data
