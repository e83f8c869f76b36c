/*
 * Pins hashing, random bytes, UUIDs, the text encodings and signature checks to published vectors,
 * to round trips, and to properties that hold whatever the output is. The tests share no state;
 * the file test writes its own input into a temporary directory. Failures are checked as closely
 * as callers need: some only as a failure, others by message or by error value.
 */
#include "internal/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tests/support/tempdir.hpp"

namespace tarnel::crypto {
namespace {

TEST(CryptoSha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  // An empty piece must change neither the digest nor the count, so Size ends at 1 + 0 + 2 = 3.
  h.Update("");
  h.Update(std::string_view("bc"));
  EXPECT_EQ(h.Size(), 3u);
  EXPECT_EQ(h.FinalHex(), Sha256Hex("abc"));
  // The object starts over after Final.
  h.Update("abc");
  EXPECT_EQ(HexEncode(h.Final()), Sha256Hex("abc"));
  std::string million(1000000, 'a');
  // 1,000,000 bytes fill exactly 15,625 blocks of 64, so the padding needs a block of its own.
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoSha256, File) {
  const ::tarnel::testing::TempDir tmp("tarnel-crypto");
  const std::filesystem::path path = tmp / "sha-file.bin";
  // Sha256File reads 1 MiB at a time: this length gives three full reads and a last one of 17
  // bytes.
  std::string data(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31);
  // The temporary stream closes at the end of the statement, so the data is on file before it is
  // hashed.
  std::ofstream(path, std::ios::binary) << data;
  auto d = Sha256File(Background(), path);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->hex, Sha256Hex(data));
  EXPECT_EQ(d->size, data.size());
  auto missing = Sha256File(Background(), tmp / "sha-file.bin.absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call: the context is looked at ahead of the first read, so a readable
  // file still fails.
  cancel();
  auto stopped = Sha256File(ctx, path);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled));
}

TEST(CryptoRandom, BytesAndUUIDs) {
  EXPECT_EQ(RandomBytes(0).value().size(), 0u);
  EXPECT_EQ(RandomBytes(33).value().size(), 33u);
  EXPECT_NE(RandomBytes(16).value(), RandomBytes(16).value());
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string u = NewUUID().value();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(u[14], '4');
    // Byte 8 starts with the bits 10, so its first digit, at index 19, lies in 8 to b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CryptoEncoding, Base64Variants) {
  // Lengths 0 to 4 cover every remainder modulo 3. The last row gives the values 62, 63, 62, 63,
  // the only two on which the alphabets differ.
  struct Case {
    std::string data, std, raw, url, rawurl;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std);
    EXPECT_EQ(Base64RawEncode(c.data), c.raw);
    EXPECT_EQ(Base64URLEncode(c.data), c.url);
    EXPECT_EQ(Base64RawURLEncode(c.data), c.rawurl);
    EXPECT_EQ(Base64Decode(c.std).value(), c.data);
    EXPECT_EQ(Base64RawDecode(c.raw).value(), c.data);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.data);
    EXPECT_EQ(Base64RawURLDecode(c.rawurl).value(), c.data);
  }
  // "Zh==" and "Zm9=" have the right shape but leave non-zero bits after the last whole byte.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "-_-_", "Zh==", "Zm9=", "====", "Zm9vY==="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (std::string bad : {"Zg==", "Z", "+/+/", "Zh"}) EXPECT_FALSE(Base64RawURLDecode(bad)) << bad;
  EXPECT_EQ(Base64Decode("Zm9v!").error().Text(), "illegal base64 data at input byte 4");
}

TEST(CryptoEncoding, Hex) {
  // The length is explicit because the data starts with a zero byte, which would end a C string.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00FF10").value(), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(CryptoEd25519, Verifies) {
  // RFC 8032, section 7.1, test 2.
  std::string pub = HexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c").value();
  std::string sig = HexDecode(
                        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")
                        .value();
  std::string msg = "\x72";
  // An Error is true when it holds a failure, so false means the signature verified.
  EXPECT_FALSE(VerifyEd25519(pub, msg, sig));
  EXPECT_EQ(VerifyEd25519(pub, "\x73", sig), ErrBadSignature);
  std::string flipped = sig;
  flipped[0] ^= 1;
  EXPECT_EQ(VerifyEd25519(pub, msg, flipped), ErrBadSignature);
  Error short_key = VerifyEd25519(pub.substr(1), msg, sig);
  EXPECT_TRUE(short_key);
  EXPECT_NE(short_key, ErrBadSignature);
  EXPECT_TRUE(VerifyEd25519(pub, msg, sig.substr(0, 63)));
}

}  // namespace
}  // namespace tarnel::crypto
