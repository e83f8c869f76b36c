// UTF-8 as the printers' texts need it: decoding that resynchronises after
// each invalid byte, encoding, validity and trimming of Unicode blanks.
#pragma once

#include <string>
#include <string_view>

namespace tarnel::fleet::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point at s[i], advancing i. An invalid or cut sequence yields
// kReplacement and advances by one byte only.
char32_t Decode(std::string_view s, size_t& i);
void Append(std::string& out, char32_t cp);
bool Valid(std::string_view s);
// Without the Unicode white space at both ends.
std::string TrimSpace(std::string_view s);

}  // namespace tarnel::fleet::utf8
