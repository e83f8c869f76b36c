/*
 * Decodes, trims, splits, compares and repairs UTF-8 text held in byte views. DecodeRune is the
 * base of the character-aware functions, which step through the text by the length it returns.
 * U+FFFD with length 1 marks an invalid byte, while a real U+FFFD in the text has length 3. Case
 * folding, cutsets and separator searches work on bytes instead. Functions that return a
 * string_view point into the caller's text, which must outlive the result.
 */
#include "internal/base/strutil.hpp"

namespace tarnel::strutil {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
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
      // The run of typographic spaces; the zero-width space U+200B falls just outside it.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The start of the last character of s (s not empty).
size_t lastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  // A UTF-8 character has at most four bytes, so the scan back over continuation bytes need not go
  // further than the fourth byte from the end.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > limit && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  auto [r, n] = DecodeRune(s.substr(i));
  // For "a\x80" the scan lands on 'a', whose length 1 stops short of the end, so the stray last
  // byte is returned alone.
  if (i + n != s.size()) return s.size() - 1;  // an invalid tail: one byte
  (void)r;                                     // not an error: only the length is wanted
  return i;
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // False past the end too, so a sequence that is cut short is rejected before at() reads its
  // missing bytes.
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto at = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // C0 and C1 could only begin overlong forms of ASCII, so they are left to the invalid result at
  // the end.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0xFFFD, 1};
    // C3 B1 gives (3 << 6) | 0x31 = 0xF1, which is ñ.
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length is 1 even if some of the later bytes fitted, so the caller resumes at the very
    // next byte and loses no valid character.
    if (!cont(1) || !cont(2)) return {0xFFFD, 1};
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // The bit pattern alone admits overlong forms and surrogates: E0 80 AF would decode to 0x2F, a
    // plain slash.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0xFFFD, 1};
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // F4 90 80 80 comes to 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return {0xFFFD, 1};
    return {r, 4};
  }
  return {0xFFFD, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so an invalid code point is written as the three bytes
  // of U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Stepping back by whole characters lets a multi-byte space such as E3 80 80 be recognised and
    // removed in one piece.
    size_t i = lastRuneStart(s);
    auto [r, n] = DecodeRune(s.substr(i));
    if (!IsSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t i = s.find_first_not_of(cutset);
  // npos means that s is empty or has no byte outside cutset, so nothing is left.
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

char ToLowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  if (sub.empty()) return true;
  // Written as a sum because s.size() - sub.size() would wrap round when sub is the longer one.
  for (size_t i = 0; i + sub.size() <= s.size(); i++) {
    if (EqualFold(s.substr(i, sub.size()), sub)) return true;
  }
  return false;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Stops one part early to leave room for the rest: "abc" with n = 2 gives "a" and "bc". Empty
    // text gives no parts here, unlike with a real separator.
    while (!s.empty() && (n < 0 || static_cast<int>(out.size()) < n - 1)) {
      size_t len = DecodeRune(s).second;
      out.emplace_back(s.substr(0, len));
      s.remove_prefix(len);
    }
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  // With n = 2, "a=b=c" is cut once and "b=c" stays whole; with n = 1 nothing is cut.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  // Added even when empty, so "a," gives "a" and "".
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open; otherwise this is the byte where the current one began.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    bool space = IsSpaceRune(r) && !(r == 0xFFFD && n == 1);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return std::nullopt;
  return std::make_pair(s.substr(0, i), s.substr(i + sep.size()));
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  // An empty old would be found at position 0 again and again without shortening s, and the loop
  // would not end.
  if (old.empty()) return std::string(s);
  std::string out;
  while (true) {
    size_t i = s.find(old);
    if (i == std::string_view::npos) break;
    out += s.substr(0, i);
    out += repl;
    // The search goes on after the match in the source, so repl may itself contain old, as when
    // quotes are doubled.
    s.remove_prefix(i + old.size());
  }
  out += s;
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Testing the length as well lets a correctly encoded U+FFFD pass.
    if (r == 0xFFFD && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view repl) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1) {
      // Only the first byte of a bad run writes repl: "a\xFF\xFE" followed by "b" yields a single
      // replacement between the letters.
      if (!in_bad) out += repl;
      in_bad = true;
    } else {
      out += s.substr(0, n);
      in_bad = false;
    }
    s.remove_prefix(n);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    // The length is at least 1 for text that is not empty, so the loop always moves forward.
    s.remove_prefix(DecodeRune(s).second);
    count++;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) i += DecodeRune(s.substr(i)).second;
  return s.substr(0, i);
}

}  // namespace tarnel::strutil
