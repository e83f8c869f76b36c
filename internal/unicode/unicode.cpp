/*
 * Lower-cases UTF-8 text one character at a time through LowerRune, which each platform defines.
 */
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/unicode/unicode.hpp"

namespace tarnel::unicode {

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = strutil::DecodeRune(s);
    // A genuine U+FFFD takes three bytes, so n == 1 marks a byte that failed to decode.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out.push_back(s[0]);  // an invalid byte stays as it is
    } else {
      strutil::AppendRune(out, LowerRune(static_cast<char32_t>(r)));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace tarnel::unicode
