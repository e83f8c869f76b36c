// SHA-256 through the system's BCrypt.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

namespace {

// The algorithm provider, opened once for the program's life.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() { reset(); }
  void reset() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
  void start() {
    if (!hash && BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0) != 0) hash = nullptr;
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t n) {
  impl_->start();
  if (!impl_->hash) return;
  const auto* p = static_cast<const unsigned char*>(data);
  // BCrypt takes at most 4 GiB - 1 a call.
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
    size_ += chunk;
  }
}

std::string Sha256::Final() {
  impl_->start();
  std::string md(32, '\0');
  if (impl_->hash)
    BCryptFinishHash(impl_->hash, reinterpret_cast<PUCHAR>(md.data()), static_cast<ULONG>(md.size()), 0);
  impl_->reset();
  size_ = 0;
  return md;
}

}  // namespace tarnel::crypto
