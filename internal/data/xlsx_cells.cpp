// Cell addresses and the text escapes of workbook parts.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {

namespace {

// The largest sheet a workbook can have.
constexpr uint32_t kMaxRow = 1048576;
// Column XFD: X, F, D are 24, 6, 4, and 24*676 + 6*26 + 4 = 16384.
constexpr uint32_t kMaxCol = 16384;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of an escape "_xHHHH_" at the start of s, or -1.
int escapeAt(std::string_view s) {
  // The size test comes first because s[6] is read in the same condition; seven characters is the
  // whole escape.
  if (s.size() < 7 || s[0] != '_' || s[1] != 'x' || s[6] != '_') return -1;
  int v = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// Letters are base 26 without a zero digit, hence the col - 1 in both steps: column 28 gives
// remainder 1 (B) and leaves 1, which gives A, so "AB". A column of 0 yields no letters at all.
std::string cellRef(uint32_t row, uint32_t col) {
  std::string letters;
  while (col > 0) {
    uint32_t rem = (col - 1) % 26;
    letters.insert(letters.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return letters + std::to_string(row);
}

// Takes lower-case letters and "$" marks too ("$b$12" is row 12, column 2). The outputs are
// written only on success, so a caller's row and col survive a failed parse.
bool parseCellRef(std::string_view ref, uint32_t& row, uint32_t& col) {
  size_t i = 0;
  uint64_t c = 0, r = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  size_t letters = i;
  while (i < ref.size()) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + static_cast<uint64_t>(ch - 'A' + 1);
    // Tested after each letter, as the row is after each digit, so a long run cannot overflow the
    // sum.
    if (c > kMaxCol) return false;
    ++i;
  }
  if (i == letters) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  size_t digits = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + static_cast<uint64_t>(ref[i] - '0');
    if (r > kMaxRow) return false;
    ++i;
  }
  // Anything after the digits fails, so a range such as "A1:B2" is no cell address; nor is row 0.
  if (i == digits || i != ref.size() || r == 0) return false;
  row = static_cast<uint32_t>(r);
  col = static_cast<uint32_t>(c);
  return true;
}

// One pass, left to right, never looking again at what it has put out: in "_x005F_x000D_" the
// first seven characters become "_", and the rest, "x000D_", no longer starts an escape and is
// copied as it stands.
std::string unescapeXString(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    int v = escapeAt(s);
    if (v >= 0) {
      strutil::AppendRune(out, static_cast<char32_t>(v));
      s.remove_prefix(7);
    } else {
      out.push_back(s[0]);
      s.remove_prefix(1);
    }
  }
  return out;
}

std::string escapeXString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (escapeAt(s) >= 0) {
      out += "_x005F_";  // a literal "_xHHHH_" keeps its text
      s.remove_prefix(1);
    } else if (c < 0x20 && c != '\t' && c != '\n') {
      // Control characters have no place in XML, and a CR would be read
      // back as a line feed.
      static constexpr char kHex[] = "0123456789ABCDEF";
      // Below 0x20 two hex digits are enough after the fixed "00": 0x1F becomes "_x001F_".
      out += "_x00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out.push_back('_');
      s.remove_prefix(1);
    } else {
      out.push_back(s[0]);
      s.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace tarnel::data
