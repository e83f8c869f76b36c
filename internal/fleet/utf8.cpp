/*
 * Converts between UTF-8 bytes and code points, and builds validation and trimming on top. Valid
 * and TrimSpace both walk their input through Decode, which moves the index on at every call, so
 * their loops end on any input. Bad bytes come back as kReplacement instead of an error. No state
 * is kept between calls.
 */
#include "internal/fleet/utf8.hpp"

namespace tarnel::fleet::utf8 {

// i must be below s.size(), as the first byte is read unchecked.
char32_t Decode(std::string_view s, size_t& i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t need = 0;
  // Limits for the second byte only. They shut out overlong forms (E0, F0), surrogates (ED) and
  // values above 0x10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms of ASCII. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  if (s.size() - i <= need) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k <= need; ++k) {
    unsigned char c = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // Only the lead byte is consumed, so E2 41 yields kReplacement and then 'A'.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += need + 1;
  return cp;
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    // A real U+FFFD takes three bytes, while an error takes one.
    if (Decode(s, i) == kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

namespace {
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t i = 0, begin = 0;
  while (i < s.size()) {
    size_t start = i;
    if (!isSpace(Decode(s, i))) {
      begin = start;
      break;
    }
    // For all-blank input begin reaches s.size(), giving an empty result.
    begin = i;
  }
  size_t end = begin;
  for (size_t k = begin; k < s.size();) {
    // end follows the last non-blank, so inner blanks stay.
    if (!isSpace(Decode(s, k))) end = k;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace tarnel::fleet::utf8
