// A throwaway Ed25519 key pair for tests that sign manifests of their own.
#pragma once

#ifdef _WIN32
#include <gcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/crypto/crypto.hpp"

namespace tarnel::release::testing {

#ifdef _WIN32
// The Windows build has libgcrypt, whose Ed25519 the verifier uses too.
class Signer {
 public:
  Signer() {
    if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt is too old");
    gcry_sexp_t params = nullptr;
    if (gcry_sexp_build(&params, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") != 0 ||
        gcry_pk_genkey(&key_, params) != 0) {
      gcry_sexp_release(params);
      throw std::runtime_error("ed25519 key generation failed");
    }
    gcry_sexp_release(params);
  }
  ~Signer() { gcry_sexp_release(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The public key in standard Base64, as the updater takes it.
  std::string PublicKey() const {
    std::string q = token(key_, "q");
    if (q.size() == 33 && q[0] == 0x40) q.erase(0, 1);  // libgcrypt's prefix of a native point
    return crypto::Base64Encode(q);
  }

  // The signature of data in standard Base64.
  std::string Sign(std::string_view data) const {
    gcry_sexp_t in = nullptr, sig = nullptr;
    if (gcry_sexp_build(&in, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(data.size()), data.data()) != 0 ||
        gcry_pk_sign(&sig, in, key_) != 0) {
      gcry_sexp_release(in);
      throw std::runtime_error("ed25519 signing failed");
    }
    gcry_sexp_release(in);
    std::string out = token(sig, "r") + token(sig, "s");
    gcry_sexp_release(sig);
    if (out.size() != 64) throw std::runtime_error("ed25519 signature of an odd length");
    return crypto::Base64Encode(out);
  }

 private:
  static std::string token(gcry_sexp_t from, const char* name) {
    gcry_sexp_t t = gcry_sexp_find_token(from, name, 0);
    size_t n = 0;
    void* raw = t ? gcry_sexp_nth_buffer(t, 1, &n) : nullptr;
    std::string out(static_cast<const char*>(raw), raw ? n : 0);
    gcry_free(raw);
    gcry_sexp_release(t);
    return out;
  }

  gcry_sexp_t key_ = nullptr;
};
#else
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("ed25519 key generation failed");
  }

  // The public key in standard Base64, as the updater takes it.
  std::string PublicKey() const {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &n);
    raw.resize(n);
    return crypto::Base64Encode(raw);
  }

  // The signature of data in standard Base64.
  std::string Sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t n = sig.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      throw std::runtime_error("ed25519 signing failed");
    }
    sig.resize(n);
    return crypto::Base64Encode(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

#endif

}  // namespace tarnel::release::testing
