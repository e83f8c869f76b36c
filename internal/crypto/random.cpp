/*
 * Makes a version 4 UUID from 16 random bytes by forcing its six fixed bits and cutting the hex
 * into groups of 8, 4, 4, 4 and 12.
 */
#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

Result<std::string> NewUUID() {
  Result<std::string> b = RandomBytes(16);
  if (!b) return Fail(b.error());
  std::string& r = *b;
  r[6] = static_cast<char>((static_cast<unsigned char>(r[6]) & 0x0F) | 0x40);  // version 4
  r[8] = static_cast<char>((static_cast<unsigned char>(r[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(r);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tarnel::crypto
