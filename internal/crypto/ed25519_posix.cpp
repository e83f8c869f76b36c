/*
 * Checks an Ed25519 signature through OpenSSL's EVP calls, settling the sizes first so that a
 * malformed key or signature gets its own error and not ErrBadSignature.
 */
#include <openssl/evp.h>

#include <memory>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

Error VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32)
    return Errorf("crypto: ed25519 public key of %d bytes, want 32", public_key.size());
  if (signature.size() != 64)
    return Errorf("crypto: ed25519 signature of %d bytes, want 64", signature.size());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return NewError("crypto: ed25519 public key not usable");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 fixes its own hash; OpenSSL refuses a named one
  // here.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return NewError("crypto: ed25519 verification could not start");
  }
  // Ed25519 has no streamed form in OpenSSL, so the whole message goes in one call.
  int rc =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Only 1 means a match; 0 and negative results both end as ErrBadSignature.
  if (rc != 1) return ErrBadSignature;
  return {};
}

}  // namespace tarnel::crypto
