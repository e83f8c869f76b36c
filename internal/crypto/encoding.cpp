/*
 * Turns bytes into Base64 or hex text and back. The eight Base64 functions only choose an alphabet
 * and whether padding is used; encode and decode do the work for all of them. Decoding accepts
 * just the one text that encoding would produce for the same bytes, and reports the offset at
 * which a text goes wrong. Hex is written in lower case and read in either.
 */
#include <array>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three bytes become 24 bits, cut into four 6-bit indexes from the top. A rest of one or two
// bytes is filled with zero bits: "fo" is 0x666F00, giving 25, 38, 60, or "Zm8", plus "=" when pad
// is set.
std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// Collects six bits a character and emits a byte whenever eight are there. "Zg" is 25, 32, or 12
// bits: the upper eight are 'f' and the four left are zero. "Zh" leaves 1 in them and fails.
Result<std::string> decode(std::string_view text, std::string_view alphabet, bool pad) {
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); k++)
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  auto corrupt = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte %d", at)); };
  std::string_view body = text;
  if (pad) {
    // The offset is where the incomplete last group starts: 5 characters give 4.
    if (text.size() % 4 != 0) return corrupt(text.size() - text.size() % 4);
    size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') pads++;
    // At most two signs come off. "Z===" leaves "Z=", and the remaining sign fails in the loop at
    // byte 1, as it is in neither alphabet.
    body = body.substr(0, body.size() - pads);
    if (pads && body.size() % 4 == 0) return corrupt(body.size());
  } else if (text.size() % 4 == 1) {
    // A lone last character carries six bits, too few for a byte.
    return corrupt(text.size() - 1);
  }
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < body.size(); k++) {
    int v = value[static_cast<unsigned char>(body[k])];
    if (v < 0) return corrupt(k);
    // Bits already emitted drift up and out of the unsigned value; only the lowest `bits` ones
    // still count.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so that each text has one reading.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return corrupt(body.size() - 1);
  if (body.size() % 4 == 1) return corrupt(body.size() - 1);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    // Unsigned first: where char is signed, a byte from 0x80 up would shift to a negative index.
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // Checked first, so that text[i + 1] below stays inside the text.
  if (text.size() % 2) return Fail(NewError("encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, bad)));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return encode(data, kStd, true);
}
std::string Base64RawEncode(std::string_view data) {
  return encode(data, kStd, false);
}
std::string Base64URLEncode(std::string_view data) {
  return encode(data, kURL, true);
}
std::string Base64RawURLEncode(std::string_view data) {
  return encode(data, kURL, false);
}
Result<std::string> Base64Decode(std::string_view text) {
  return decode(text, kStd, true);
}
Result<std::string> Base64RawDecode(std::string_view text) {
  return decode(text, kStd, false);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return decode(text, kURL, true);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return decode(text, kURL, false);
}

}  // namespace tarnel::crypto
