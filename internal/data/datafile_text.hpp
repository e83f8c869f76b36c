// Text helpers of the data files: Unicode white space, lower-casing and case
// folding over UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarnel::data {

std::string_view trimSpace(std::string_view s);
// Lower case of every character (Unicode simple mapping); invalid bytes kept.
std::string lowerText(std::string_view s);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tarnel::data
