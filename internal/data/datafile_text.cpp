#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/data/datafile_text.hpp"
#include "internal/unicode/unicode.hpp"

namespace tarnel::data {

std::string_view trimSpace(std::string_view s) {
  return strutil::TrimSpace(s);
}

namespace {

template <typename Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = strutil::DecodeRune(s);
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out.push_back(s[0]);  // an invalid byte stays as it is
    } else {
      strutil::AppendRune(out, map(static_cast<char32_t>(r)));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view s) {
  return mapRunes(s, lowerRune);
}

bool equalFold(std::string_view a, std::string_view b) {
  return unicode::EqualFold(a, b);
}

}  // namespace tarnel::data
