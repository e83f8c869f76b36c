/*
 * Builds and checks the message that carries a launch's arguments to the running window. The
 * receiver sends a fresh nonce; the sender answers with a big-endian length, the payload and an
 * HMAC over nonce and payload, so a recorded message does not fit a later nonce. The receiver
 * reads the length first, then the rest, and splits the payload only after the HMAC matches.
 */
#include "internal/ui/instance.hpp"

#include <cstdint>

#include "internal/crypto/crypto.hpp"
#include "internal/ui/instance_wire.hpp"

namespace tarnel::ui {

std::string hmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::string k(key);
  // HMAC needs a key of exactly one block: a longer one is hashed first, a shorter one padded with
  // zeros.
  if (k.size() > kBlock) {
    crypto::Sha256 h;
    h.Update(k);
    k = h.Final();
  }
  k.resize(kBlock, '\0');
  std::string ipad(kBlock, '\0'), opad(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(static_cast<uint8_t>(k[i]) ^ 0x36);
    opad[i] = static_cast<char>(static_cast<uint8_t>(k[i]) ^ 0x5c);
  }
  crypto::Sha256 inner;
  inner.Update(ipad);
  inner.Update(data);
  std::string in = inner.Final();
  crypto::Sha256 outer;
  outer.Update(opad);
  outer.Update(in);
  return outer.Final();
}

namespace wire {

std::string Frame(std::string_view key, std::string_view nonce, const std::vector<std::string>& args) {
  std::string payload;
  for (const auto& a : args) {
    payload += a;
    // Each argument ends in a NUL, even an empty one: "a" and "" make three bytes, and the length
    // is 3.
    payload += '\0';
  }
  auto n = static_cast<uint32_t>(payload.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  std::string signed_part(nonce);
  signed_part += payload;
  out += payload;
  out += hmacSha256(key, signed_part);
  return out;
}

uint32_t Length(std::string_view head) {
  if (head.size() < kHead) return 0;
  // Going through uint8_t stops a signed char from spreading its sign bit into the higher bytes.
  return (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
         (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
}

bool Authentic(std::string_view key, std::string_view nonce, std::string_view payload, std::string_view mac) {
  std::string signed_part(nonce);
  signed_part += payload;
  std::string want = hmacSha256(key, signed_part);
  if (mac.size() != want.size()) return false;
  unsigned char d = 0;
  // Differences are gathered without an early exit, so the time taken does not tell where the
  // first one is.
  for (size_t i = 0; i < want.size(); ++i) d |= static_cast<unsigned char>(mac[i] ^ want[i]);
  return d == 0;
}

std::vector<std::string> Split(std::string_view payload) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    // Only a NUL completes an argument, so bytes after the last one are dropped and an empty
    // payload gives no arguments.
    if (payload[i] == '\0') {
      out.emplace_back(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace wire

}  // namespace tarnel::ui
