// Printer texts and OID texts.
#include <array>

#include "internal/base/strutil.hpp"
#include "internal/fleet/snmp.hpp"

namespace tarnel::fleet {

namespace {

// hp-roman8 (IANA MIBenum 2004), bytes 0xA1 to 0xFE.
constexpr std::array<char32_t, 0xFF - 0xA1> kRoman8 = {
    0x00C0, 0x00C2, 0x00C8, 0x00CA, 0x00CB, 0x00CE, 0x00CF, 0x00B4, 0x02CB, 0x02C6, 0x00A8, 0x02DC,
    0x00D9, 0x00DB, 0x20A4, 0x00AF, 0x00DD, 0x00FD, 0x00B0, 0x00C7, 0x00E7, 0x00D1, 0x00F1, 0x00A1,
    0x00BF, 0x00A4, 0x00A3, 0x00A5, 0x00A7, 0x0192, 0x00A2, 0x00E2, 0x00EA, 0x00F4, 0x00FB, 0x00E1,
    0x00E9, 0x00F3, 0x00FA, 0x00E0, 0x00E8, 0x00F2, 0x00F9, 0x00E4, 0x00EB, 0x00F6, 0x00FC, 0x00C5,
    0x00EE, 0x00D8, 0x00C6, 0x00E5, 0x00ED, 0x00F8, 0x00E6, 0x00C4, 0x00EC, 0x00D6, 0x00DC, 0x00C9,
    0x00EF, 0x00DF, 0x00D4, 0x00C1, 0x00C3, 0x00E3, 0x00D0, 0x00F0, 0x00CD, 0x00CC, 0x00D3, 0x00D2,
    0x00D5, 0x00F5, 0x0160, 0x0161, 0x00DA, 0x0178, 0x00FF, 0x00DE, 0x00FE, 0x00B7, 0x00B5, 0x00B6,
    0x00BE, 0x2014, 0x00BC, 0x00BD, 0x00AA, 0x00BA, 0x00AB, 0x25A0, 0x00BB, 0x00B1,
};

// A Latin-1 byte has the same number as its code point, so 0xD1 becomes U+00D1, which takes two
// bytes in UTF-8.
std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) strutil::AppendRune(out, b);
  return out;
}

// Bytes from 0xA1 index the table from its start: 0xC5 is entry 36, é. Bytes 0x80 to 0xA0 and 0xFF
// have no entry and are dropped.
std::string roman8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b >= 0xA1 && b <= 0xFE) {
      strutil::AppendRune(out, kRoman8[b - 0xA1]);
    }
  }
  return out;
}

}  // namespace

std::string decodeText(std::string_view bytes, int charset) {
  switch (charset) {
    case 3:    // US-ASCII
    case 106:  // UTF-8
      return clean(bytes);
    case 2004:  // hp-roman8
      return clean(roman8(bytes));
    default:
      // The string is judged as a whole: a single invalid byte makes every byte Latin-1, so a
      // valid é beside it comes out as two characters.
      return clean(strutil::ValidUTF8(bytes) ? std::string(bytes) : latin1(bytes));
  }
}

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = strutil::DecodeRune(text.substr(i));
    // U+FFFD also stands for each byte that is not valid UTF-8.
    if (!(r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xFFFD)) out.append(text.substr(i, n));
    i += n;
  }
  // Trimming comes after the filter, because a dropped control character can stand behind a blank:
  // in "ready \x7f" the space is at the end only once 0x7F is gone.
  return std::string(strutil::TrimSpace(out));
}

std::string trimDot(std::string_view oid) {
  std::string s(strutil::TrimSpace(oid));
  if (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s;
}

bool under(std::string_view oid, std::string_view root) {
  std::string o = trimDot(oid);
  std::string r = trimDot(root);
  // The size test keeps o[r.size()] in range and shuts out the root itself; the dot test keeps
  // 1.3.430 from counting as under 1.3.43.
  return o.size() > r.size() && o.compare(0, r.size(), r) == 0 && o[r.size()] == '.';
}

// An OID outside root comes back whole, without its leading dot, so the result alone does not tell
// whether root matched.
std::string suffix(std::string_view oid, std::string_view root) {
  std::string o = trimDot(oid);
  if (!under(o, root)) return o;
  return o.substr(trimDot(root).size() + 1);
}

// An empty result means no usable address: a wrong length or six zero bytes.
std::string hexMAC(std::string_view bytes) {
  if (bytes.size() != 6) return "";
  bool any = false;
  for (char c : bytes) any = any || c != 0;
  if (!any) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 6; ++i) {
    if (i) out.push_back(':');
    // Where char is signed, a byte such as 0xA9 would be negative and so would its index into
    // kHex.
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace tarnel::fleet
