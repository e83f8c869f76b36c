// Case-blind comparison and lower-casing by ICU's simple case mappings of
// each character. ICU is loaded at the first call that needs it, not with the
// program: the headless agent and most commands never reach one, and the
// library with its data file was half a MiB of every process at start.
#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/unicode/unicode.hpp"

namespace tarnel::unicode {

namespace {

// ICU's names carry its version (u_foldCase is a macro for u_foldCase_72):
// the library's and the functions' names are spelled after the header's macros.
#define TARNEL_ICU_STR2(x) #x
#define TARNEL_ICU_STR(x) TARNEL_ICU_STR2(x)

// Without ICU (not installed beside the program) letters are mapped as ASCII
// alone: every other character then matches only itself, and keeps its case.
UChar32 asciiFold(UChar32 c, uint32_t) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
UChar32 asciiLower(UChar32 c) {
  return asciiFold(c, U_FOLD_CASE_DEFAULT);
}

// The functions of ICU this module calls, loaded once for the process.
struct Icu {
  decltype(&::u_foldCase) fold = &asciiFold;
  decltype(&::u_tolower) lower = &asciiLower;
};

template <typename Fn>
void resolve(void* lib, const char* name, Fn& slot) {
  void* sym = lib ? ::dlsym(lib, name) : nullptr;
  if (sym) std::memcpy(&slot, &sym, sizeof sym);
}

const Icu& icu() {
  static const Icu calls = [] {
    Icu c;
    void* lib = ::dlopen("libicuuc.so." TARNEL_ICU_STR(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    resolve(lib, TARNEL_ICU_STR(u_foldCase), c.fold);
    resolve(lib, TARNEL_ICU_STR(u_tolower), c.lower);
    return c;
  }();
  return calls;
}

}  // namespace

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
    if (ca == cb) continue;
    const auto fold = icu().fold;
    if (fold(ca, U_FOLD_CASE_DEFAULT) != fold(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == na && j == nb;
}

char32_t LowerRune(char32_t r) {
  // ASCII needs no tables: a text of ASCII alone does not load ICU.
  if (r < 0x80) return static_cast<char32_t>(asciiLower(static_cast<UChar32>(r)));
  return static_cast<char32_t>(icu().lower(static_cast<UChar32>(r)));
}

}  // namespace tarnel::unicode
