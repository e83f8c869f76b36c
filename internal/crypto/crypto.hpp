// Hashes, random values, UUIDs, Base64 and signature checks over OpenSSL.
// Binary data travels in std::string (bytes, not text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::crypto {

inline const Error ErrBadSignature = NewError("crypto: signature does not verify");

// Streamed SHA-256: Update any number of times, then Final once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  void Update(const void* data, size_t n);
  // The 32-byte digest. The object is spent afterwards (Update/Final again
  // start a new hash).
  std::string Final();
  // Final in lower-case hex (64 characters).
  std::string FinalHex();
  uint64_t Size() const { return size_; }  // bytes hashed so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t size_ = 0;
};

// The lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

struct FileDigest {
  std::string hex;    // lower-case hex SHA-256
  uint64_t size = 0;  // bytes read
};
// Hashes a file read in pieces; stops with ctx's error when it ends.
Result<FileDigest> Sha256File(const Context& ctx, const std::filesystem::path& path);

// n bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);
// A random (version 4) UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
Result<std::string> NewUUID();

// Lower-case hex, and back (either case; odd length or other characters fail).
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// Base64 of RFC 4648: standard alphabet with padding (Go's StdEncoding),
// standard without padding (RawStdEncoding), URL-safe with padding
// (URLEncoding) and URL-safe without (RawURLEncoding). Decoding is strict:
// wrong characters, wrong padding and line ends fail.
std::string Base64Encode(std::string_view data);
std::string Base64RawEncode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64RawDecode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

// Checks an Ed25519 signature (64 bytes) of message under a raw public key
// (32 bytes): no error when it holds, ErrBadSignature when it does not, another
// error for keys or signatures of the wrong size.
Error VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tarnel::crypto
