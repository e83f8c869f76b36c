// Unicode text rules shared by several modules: comparison without regard to
// letter case (paths, manifest file names, data columns) and lower-casing
// (the data files' column names).
#pragma once

#include <string>
#include <string_view>

namespace tarnel::unicode {

// Equal without regard to letter case, by simple Unicode case folding of each
// character; bytes that are not UTF-8 must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The lower case of one character by the simple Unicode mapping, the same
// whatever language the system speaks; the character itself when it has none.
char32_t LowerRune(char32_t r);
// LowerRune of every character; bytes that are not UTF-8 are kept as they are.
std::string Lower(std::string_view s);

}  // namespace tarnel::unicode
