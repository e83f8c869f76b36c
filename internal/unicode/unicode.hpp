// Unicode text rules shared by several modules: comparison without regard to
// letter case (paths, manifest file names, data columns).
#pragma once

#include <string_view>

namespace tarnel::unicode {

// Equal without regard to letter case, by simple Unicode case folding of each
// character; bytes that are not UTF-8 must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tarnel::unicode
