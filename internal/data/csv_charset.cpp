/*
 * Settles which character set a delimited file is in and converts it to UTF-8 and back.
 * CharsetScan takes the bytes in pieces and gives its answer at the end; ChunkDecoder then
 * converts the bytes after the mark, carrying whatever a piece boundary cuts in two. decodeCSV
 * runs both over a text held whole, and encodeCSV goes the other way with the set and mark it
 * found. Pieces must be fed in file order, since both classes keep unfinished input between calls.
 */
#include <array>
#include <cstdint>
#include <cstring>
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
      // From 0xA0 up, Windows-1252 and Unicode share the same numbers.
      strutil::AppendRune(out, b);
    }
  }
  return out;
}

// The reverse of windows1252ToUtf8. ASCII and U+00A0 to U+00FF keep their number; the rest is
// searched in kHigh, where the index gives the byte: U+20AC is at 0, so it becomes 0x80. The first
// character found in neither place fails the whole text.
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

namespace {

constexpr std::string_view kBom16LE = "\xFF\xFE";
constexpr std::string_view kBom16BE = "\xFE\xFF";

// The length of a valid UTF-8 sequence at the start of s (1 for ASCII), 0
// for an invalid one, and -1 when s ends inside a sequence that may still
// turn out valid.
int utf8Seq(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty.
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so none of
  // them leads a sequence.
  int n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0) return 0;
  for (int i = 1; i < n; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -1;
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if ((c & 0xC0) != 0x80) return 0;
    // The second byte has narrower limits after four leads: E0 and F0 exclude overlong forms, ED
    // the surrogates, F4 what lies beyond U+10FFFF.
    if (i == 1 && ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
                   (b == 0xF4 && c > 0x8F)))
      return 0;
  }
  return n;
}

// Takes one 16-bit unit. A high surrogate is held in `high`, which outlives the call, until the
// next unit arrives; a surrogate without its partner becomes U+FFFD.
void appendUtf16(std::string& out, char16_t unit, char32_t& high) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (high != 0) strutil::AppendRune(out, 0xFFFD);
    high = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (high == 0) {
      strutil::AppendRune(out, 0xFFFD);
    } else {
      // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      strutil::AppendRune(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
    }
    return;
  }
  if (high != 0) strutil::AppendRune(out, 0xFFFD);
  high = 0;
  strutil::AppendRune(out, unit);
}

void putUnit(std::string& out, char16_t u, bool le) {
  auto lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
  out.push_back(le ? lo : hi);
  out.push_back(le ? hi : lo);
}

}  // namespace

void CharsetScan::feed(std::string_view bytes) {
  // The first three bytes are enough for the longest mark, and may arrive over several pieces.
  if (head_.size() < 3) head_.append(bytes.substr(0, 3 - head_.size()));
  // With both seen, the answer without a mark is UTF-8 whatever follows.
  if (invalid_ && multibyte_) return;  // settled
  std::string joined;
  if (!carry_.empty()) {
    // `bytes` will point into `joined`, which therefore lives outside this block.
    joined = std::move(carry_);
    joined.append(bytes);
    bytes = joined;
    carry_.clear();
  }
  while (!bytes.empty()) {
    // Runs of ASCII, eight bytes at a time.
    while (bytes.size() >= 8) {
      uint64_t w = 0;
      // Copied because the text may not be aligned for a 64-bit read. The mask tests the top bit
      // of all eight bytes, so byte order does not matter.
      std::memcpy(&w, bytes.data(), 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      bytes.remove_prefix(8);
    }
    if (bytes.empty()) break;
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    int n = utf8Seq(bytes);
    if (n < 0) {
      // At most three bytes wait here, to be judged together with the next piece.
      carry_ = std::string(bytes);
      return;
    }
    if (n == 0) {
      invalid_ = true;
      n = 1;
    } else {
      multibyte_ = true;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Charset CharsetScan::result(size_t& mark) const {
  std::string_view h = head_;
  mark = 0;
  if (h.starts_with(kBom)) {
    mark = kBom.size();
    return Charset::Utf8;
  }
  if (h.starts_with(kBom16LE)) {
    mark = 2;
    return Charset::Utf16LE;
  }
  if (h.starts_with(kBom16BE)) {
    mark = 2;
    return Charset::Utf16BE;
  }
  // A sequence still unfinished at the end counts as invalid: "caf" followed by a lone 0xE9 is
  // thus read as Windows-1252.
  bool invalid = invalid_ || !carry_.empty();
  return invalid && !multibyte_ ? Charset::Windows1252 : Charset::Utf8;
}

void ChunkDecoder::decode(std::string_view bytes, std::string& out) {
  switch (set_) {
    case Charset::Utf8:
      // A character split between pieces becomes whole again in `out`, so nothing is carried.
      out.append(bytes);
      return;
    case Charset::Windows1252:
      out += windows1252ToUtf8(bytes);
      return;
    case Charset::Utf16LE:
    case Charset::Utf16BE: {
      bool le = set_ == Charset::Utf16LE;
      std::string_view in = bytes;
      // An odd byte left from the last piece is the first half of a unit and must be joined before
      // the pairs below are counted.
      if (!carry_.empty()) {
        if (in.empty()) return;
        carry_.push_back(in[0]);
        in.remove_prefix(1);
        auto a = static_cast<unsigned char>(carry_[0]), b = static_cast<unsigned char>(carry_[1]);
        appendUtf16(out, static_cast<char16_t>(le ? (b << 8 | a) : (a << 8 | b)), high_);
        carry_.clear();
      }
      size_t i = 0;
      for (; i + 1 < in.size(); i += 2) {
        auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
        appendUtf16(out, static_cast<char16_t>(le ? (b << 8 | a) : (a << 8 | b)), high_);
      }
      if (i < in.size()) carry_.push_back(in[i]);
      return;
    }
  }
}

CsvText decodeCSV(std::string_view bytes) {
  CsvText t;
  CharsetScan scan;
  scan.feed(bytes);
  size_t mark = 0;
  t.Set = scan.result(mark);
  t.Bom = mark > 0;
  // The mark goes first, or it would be decoded as a character of the text.
  bytes.remove_prefix(mark);
  ChunkDecoder dec(t.Set);
  dec.decode(bytes, t.Text);
  return t;
}

tarnel::Result<std::string> encodeCSV(std::string_view text, Charset set, bool bom) {
  std::string out;
  switch (set) {
    case Charset::Utf8:
      if (bom) out = kBom;
      out += text;
      return out;
    case Charset::Windows1252: {
      if (bom) out = kBom;
      auto enc = utf8ToWindows1252(text);
      if (!enc) return Fail(enc.error());
      out += *enc;
      return out;
    }
    case Charset::Utf16LE:
    case Charset::Utf16BE: {
      bool le = set == Charset::Utf16LE;
      // Two bytes for each UTF-8 byte is the most needed, reached by ASCII; the other two are for
      // the mark.
      out.reserve(text.size() * 2 + 2);
      if (bom) putUnit(out, 0xFEFF, le);
      while (!text.empty()) {
        auto [r, n] = strutil::DecodeRune(text);
        text.remove_prefix(n);
        if (r >= 0x10000) {
          // The reverse of appendUtf16: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D
          // and lower ten DE00.
          putUnit(out, static_cast<char16_t>(0xD800 + ((r - 0x10000) >> 10)), le);
          putUnit(out, static_cast<char16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)), le);
        } else {
          putUnit(out, static_cast<char16_t>(r), le);
        }
      }
      return out;
    }
  }
  return out;
}

}  // namespace tarnel::data
