// SHA-256 over OpenSSL.
#include <openssl/evp.h>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool started = false;
  Impl() : ctx(EVP_MD_CTX_new()) {}
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void start() {
    if (!started) {
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      started = true;
    }
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t n) {
  impl_->start();
  if (n) EVP_DigestUpdate(impl_->ctx, data, n);
  size_ += n;
}

std::string Sha256::Final() {
  impl_->start();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  impl_->started = false;
  size_ = 0;
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace tarnel::crypto
