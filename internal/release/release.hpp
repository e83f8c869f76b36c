// The signed release manifest: what a release holds, signed with the release
// key, so that the updater installs nothing that key did not sign.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::release {

// No manifest, no signature or no key to check it with.
inline const Error ErrNotSigned = NewError("the release is not signed, or this build carries no release key");
// The signature does not hold under the trusted key.
inline const Error ErrBadSignature =
    NewError("the release manifest is not signed by the key this agent trusts");

// One file of a release.
struct File {
  std::string Name{};
  std::string SHA256{};  // 64 hex digits
  int64_t Bytes = 0;

  json::Ordered ToJson() const;
  bool operator==(const File&) const = default;
};

struct Manifest {
  std::string Version{};  // without a leading "v"
  SysTime GeneratedAt{};
  std::vector<release::File> Files{};

  // The first file whose name equals name without regard to case (Unicode
  // case folding).
  std::optional<release::File> File(std::string_view name) const;

  json::Ordered ToJson() const;
};

Error FromJson(const json::Value& v, File& out);
Error FromJson(const json::Value& v, Manifest& out);

// The key this build trusts (standard Base64), set when the program is built.
std::string_view BuiltInKey();

// Decodes a release key: standard Base64 (white space around it trimmed) of
// 32 bytes.
Result<std::string> ParsePublicKey(std::string_view text);

// Checks the Ed25519 signature (standard Base64) of the manifest's bytes,
// exactly as fetched, under the key, and only then reads the manifest.
Result<Manifest> Verify(std::string_view manifest, std::string_view signature, std::string_view key);

}  // namespace tarnel::release
