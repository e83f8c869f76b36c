/*
 * Forwards the data files' text helpers to the shared strutil and unicode functions, adding no
 * rules of its own to their results.
 */
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/data/datafile_text.hpp"
#include "internal/unicode/unicode.hpp"

namespace tarnel::data {

std::string_view trimSpace(std::string_view s) {
  return strutil::TrimSpace(s);
}

std::string lowerText(std::string_view s) {
  return unicode::Lower(s);
}

bool equalFold(std::string_view a, std::string_view b) {
  return unicode::EqualFold(a, b);
}

}  // namespace tarnel::data
