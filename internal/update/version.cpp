// Version texts: "1.5.0", "v1.5.1", "1.6.0-rc1", "1.5.0+build7".
#include <limits>

#include "internal/base/fsutil.hpp"
#include "internal/update/update.hpp"

namespace tarnel::update {

// Reads version texts as three numbers and a tail, orders them, and finds what to launch for a
// path. Newer runs both texts through parse, which reports no errors: reading stops at the first
// character that is neither digit nor dot, and the numbers not reached keep their defaults.
// launchTarget works apart from these two.
Version parse(std::string_view text) {
  Version v;
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (size_t cut = text.find_first_of("-+"); cut != std::string_view::npos) {
    v.Pre = std::string(text.substr(cut + 1));
    text = text.substr(0, cut);
  }
  uint64_t* numbers[3] = {&v.Major, &v.Minor, &v.Patch};
  size_t at = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      uint64_t& n = *numbers[at];
      // A number too long for 64 bits stays at the largest one.
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Checked before multiplying, so the product can't wrap round.
      n = n > (std::numeric_limits<uint64_t>::max() - digit) / 10 ? std::numeric_limits<uint64_t>::max()
                                                                  : n * 10 + digit;
    } else if (c == '.') {
      if (++at == 3) break;
    } else {
      break;
    }
  }
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  Version x = parse(a), y = parse(b);
  if (x.Major != y.Major) return x.Major > y.Major;
  if (x.Minor != y.Minor) return x.Minor > y.Minor;
  if (x.Patch != y.Patch) return x.Patch > y.Patch;
  // With equal numbers, 1.6.0 is newer than 1.6.0-rc1; equal texts give false.
  return x.Pre.empty() && !y.Pre.empty();
}

std::string launchTarget(std::string_view path) {
  std::filesystem::path p = fsutil::FromUtf8(path);
  for (std::filesystem::path cur = p;;) {
    std::string text = fsutil::ToUtf8(cur);
    if (text.empty() || text == "/" || text == ".") break;
    if (fsutil::ToUtf8(cur.filename()).ends_with(".app")) return text;
    std::filesystem::path parent = cur.parent_path();
    // A root is its own parent; without this stop, a path under a Windows drive root would loop
    // for ever.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  return std::string(path);
}

}  // namespace tarnel::update
