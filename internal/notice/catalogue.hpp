// The fixed table of notice texts: language code to (key to text).
#pragma once

#include <map>
#include <string>

#include "internal/notice/notice.hpp"

namespace tarnel::notice::detail {

using Catalogue = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Catalogue& catalogue();

// text with each ":name" replaced by its argument, longer names first.
std::string fill(std::string text, const Args& args);

}  // namespace tarnel::notice::detail
