// Ed25519 verification through libgcrypt: the system's BCrypt has no Ed25519.
#include <gcrypt.h>

#include <climits>
#include <mutex>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

namespace {

// libgcrypt must be initialised once before its first use.
bool gcryptReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = gcry_check_version(GCRYPT_VERSION) != nullptr;
    if (ok) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
  return ok;
}

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

Error VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32)
    return Errorf("crypto: ed25519 public key of %d bytes, want 32", public_key.size());
  if (signature.size() != 64)
    return Errorf("crypto: ed25519 signature of %d bytes, want 64", signature.size());
  if (message.size() > static_cast<size_t>(INT_MAX)) return NewError("crypto: ed25519 message too long");
  if (!gcryptReady()) return NewError("crypto: ed25519 verification could not start");
  Sexp key, sig, data;
  // %b takes a length and a pointer: every value is passed as bytes, never
  // as text of the expression.
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0)
    return NewError("crypto: ed25519 public key not usable");
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return NewError("crypto: ed25519 signature not usable");
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return NewError("crypto: ed25519 message not usable");
  if (gcry_pk_verify(sig.s, data.s, key.s) != 0) return ErrBadSignature;
  return {};
}

}  // namespace tarnel::crypto
