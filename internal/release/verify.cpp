// Verifying a release manifest: the signature is checked over the bytes as
// fetched before a single byte of them is read as JSON.
#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/release/release.hpp"

#ifndef TARNEL_RELEASE_KEY
#define TARNEL_RELEASE_KEY ""
#endif

namespace tarnel::release {

std::string_view BuiltInKey() {
  return TARNEL_RELEASE_KEY;
}

Result<std::string> ParsePublicKey(std::string_view text) {
  Result<std::string> raw = crypto::Base64Decode(strutil::TrimSpace(text));
  if (!raw) return Fail(Errorf("the release key is not readable: %w", raw.error()));
  if (raw->size() != 32) return Fail(Errorf("a release key is %d bytes, this one is %d", 32, raw->size()));
  return raw;
}

Result<Manifest> Verify(std::string_view manifest, std::string_view signature, std::string_view key) {
  std::string_view sig_text = strutil::TrimSpace(signature);
  if (manifest.empty() || sig_text.empty() || strutil::TrimSpace(key).empty()) return Fail(ErrNotSigned);
  Result<std::string> pub = ParsePublicKey(key);
  if (!pub) return Fail(pub.error());
  Result<std::string> sig = crypto::Base64Decode(sig_text);
  if (!sig) return Fail(Errorf("the signature is not readable: %w", sig.error()));
  // A signature of the wrong length cannot verify under any key.
  if (crypto::VerifyEd25519(*pub, manifest, *sig)) return Fail(ErrBadSignature);
  Result<Manifest> m = json::DecodeText<Manifest>(manifest);
  if (!m) return Fail(Errorf("the manifest is signed but not readable: %w", m.error()));
  if (m->Version.empty() || m->Files.empty())
    return Fail(NewError("the manifest is signed but says nothing"));
  return m;
}

}  // namespace tarnel::release
