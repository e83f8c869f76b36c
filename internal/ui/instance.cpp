#include "internal/ui/instance.hpp"

#include <cstdint>

#include "internal/crypto/crypto.hpp"

namespace tarnel::ui {

std::string hmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::string k(key);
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

}  // namespace tarnel::ui
