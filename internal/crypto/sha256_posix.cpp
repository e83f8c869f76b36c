// SHA-256 over Nettle: plain functions on a state of our own (SHA-NI where
// the processor has it). OpenSSL's digests would set up its provider and
// algorithm tables at the first use, which the headless agent's first
// heartbeat would pay for.
#include <nettle/sha2.h>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

struct Sha256::Impl {
  sha256_ctx ctx{};
  Impl() { sha256_init(&ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t n) {
  if (n) sha256_update(&impl_->ctx, n, static_cast<const uint8_t*>(data));
  size_ += n;
}

std::string Sha256::Final() {
  std::string md(SHA256_DIGEST_SIZE, '\0');
  // The digest starts the state again, as a fresh hash.
  sha256_digest(&impl_->ctx, md.size(), reinterpret_cast<uint8_t*>(md.data()));
  size_ = 0;
  return md;
}

}  // namespace tarnel::crypto
