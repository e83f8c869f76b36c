/*
 * Signs manifests with throwaway keys and checks what Verify accepts and refuses, then checks that
 * the key built into the program can be parsed. The refusals follow Verify's order: missing input,
 * key, signature encoding, the signature itself, and last the content. Each case leaves the
 * earlier checks satisfied, so the error it expects can only come from the check it is about.
 */
#include <gtest/gtest.h>

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/release/release.hpp"
#include "internal/release/signer_testing.hpp"

namespace tarnel::release {
namespace {

// The "extra" key is one the reader does not know, and must not make the manifest fail. The line
// break inside the literal is part of the signed bytes.
const std::string kManifest = R"({"version":"1.6.0","generated_at":"2026-12-01T10:00:00Z","extra":1,
  "files":[{"name":"Tarnel-Local-1.6.0.msi","sha256":")" +
                              std::string(64, 'a') + R"(","bytes":1234}]})";

TEST(ReleaseVerify, AGoodManifestIsRead) {
  testing::Signer s;
  // White space is put around the signature and the key, which Verify trims; the manifest goes in
  // exactly as signed.
  Result<Manifest> m = Verify(kManifest, "  " + s.Sign(kManifest) + "\n", "\t" + s.PublicKey() + " ");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.6.0");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Bytes, 1234);
  // The name is found without regard to case.
  std::optional<File> f = m->File("tarnel-local-1.6.0.MSI");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "Tarnel-Local-1.6.0.msi");
  EXPECT_FALSE(m->File("other.msi"));
}

TEST(ReleaseVerify, Refusals) {
  testing::Signer s, other;
  std::string sig = s.Sign(kManifest);
  std::string key = s.PublicKey();
  // These two are signed correctly below, so only the checks after the signature can refuse them.
  std::string empty_files = R"({"version":"1.6.0","files":[]})";
  std::string not_json = "not json";
  struct Case {
    // want is compared as a prefix, which leaves the decoders' own wording after the colon open.
    // sentinel is set only where the error must also match with Is.
    std::string name, manifest, sig, key, want;
    const Error* sentinel = nullptr;
  };
  // The added space in "changed bytes" would not matter to JSON, so it shows that the signature
  // covers the raw bytes. "abc" is valid Base64 of three bytes, so it fails as a bad signature and
  // not as an unreadable one.
  std::vector<Case> cases = {
      {"no manifest", "", sig, key, ErrNotSigned.Text(), &ErrNotSigned},
      {"no signature", kManifest, " \n", key, ErrNotSigned.Text(), &ErrNotSigned},
      {"no key", kManifest, sig, "  ", ErrNotSigned.Text(), &ErrNotSigned},
      {"key not Base64", kManifest, sig, "#!", "the release key is not readable: "},
      {"short key", kManifest, sig, crypto::Base64Encode(std::string(31, 'k')),
       "a release key is 32 bytes, this one is 31"},
      {"signature not Base64", kManifest, "***", key, "the signature is not readable: "},
      {"another key", kManifest, sig, other.PublicKey(), ErrBadSignature.Text(), &ErrBadSignature},
      {"changed bytes", kManifest + " ", sig, key, ErrBadSignature.Text(), &ErrBadSignature},
      {"short signature", kManifest, crypto::Base64Encode("abc"), key, ErrBadSignature.Text(),
       &ErrBadSignature},
      {"no files", empty_files, s.Sign(empty_files), key, "the manifest is signed but says nothing"},
      {"not JSON", not_json, s.Sign(not_json), key, "the manifest is signed but not readable: "},
  };
  for (const Case& c : cases) {
    Result<Manifest> m = Verify(c.manifest, c.sig, c.key);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().Text().starts_with(c.want)) << c.name << ": " << m.error().Text();
    if (c.sentinel) {
      EXPECT_TRUE(Is(m.error(), *c.sentinel)) << c.name;
    }
  }
}

TEST(ReleaseKey, TheBuiltInKeyIsAReadableKey) {
  std::string_view key = BuiltInKey();
  // 32 bytes make 11 Base64 groups of four characters, padding included: 44, with no room for
  // white space.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(ParsePublicKey(key));
}

}  // namespace
}  // namespace tarnel::release
