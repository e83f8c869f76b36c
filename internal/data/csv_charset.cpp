#include <array>
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/data/csv.hpp"

namespace tarnel::data {

namespace {

// Windows-1252's 0x80..0x9F. The five bytes that code page leaves unassigned
// stand for the C1 controls of the same value, so that any byte sequence reads
// and writes back unchanged.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::string windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      strutil::AppendRune(out, kHigh[b - 0x80]);
    } else {
      strutil::AppendRune(out, b);
    }
  }
  return out;
}

tarnel::Result<std::string> utf8ToWindows1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = strutil::DecodeRune(text);
    std::string_view one = text.substr(0, n);
    text.remove_prefix(n);
    if (r < 0x80 || (r >= 0xA0 && r <= 0xFF)) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    bool found = false;
    for (size_t i = 0; i < kHigh.size(); ++i) {
      if (kHigh[i] == r) {
        out.push_back(static_cast<char>(0x80 + i));
        found = true;
        break;
      }
    }
    if (!found) {
      return Fail(Errorf("el archivo está en Windows-1252 y no admite el carácter «%s»", one));
    }
  }
  return out;
}

CsvText decodeCSV(std::string_view bytes) {
  CsvText t;
  if (bytes.starts_with(kBom)) {
    t.Bom = true;
    bytes.remove_prefix(kBom.size());
  }
  if (strutil::ValidUTF8(bytes)) {
    t.Text = std::string(bytes);
  } else {
    t.Set = Charset::Windows1252;
    t.Text = windows1252ToUtf8(bytes);
  }
  return t;
}

tarnel::Result<std::string> encodeCSV(std::string_view text, Charset set, bool bom) {
  std::string out;
  if (bom) out = kBom;
  if (set == Charset::Utf8) {
    out += text;
    return out;
  }
  auto enc = utf8ToWindows1252(text);
  if (!enc) return Fail(enc.error());
  out += *enc;
  return out;
}

}  // namespace tarnel::data
