/*
 * Checks Protect and Unprotect against the real Windows service, first directly in both scopes and
 * then through a secrets file. The second test protects values, stores them as prefixed Base64 in
 * JSON, then reads the file back and reverses each step. The Base64 helpers call the system's
 * coder twice, once for the size and once for the data.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <wincrypt.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/fsutil.hpp"
#include "internal/platform/dpapi.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::platform::dpapi {
namespace {

namespace fs = std::filesystem;

// The entropy every value of secrets.json is protected with.
constexpr std::string_view kEntropy = "PRAXOM Quill Tower vault k7";

// Standard Base64 with padding, by the system's own coder, so that the file is
// read back here as Windows reads it.
std::string base64(std::string_view bytes) {
  DWORD n = 0;
  auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  // With no buffer the call gives the size including the closing zero. The second call sets n to
  // the length without it, so the resize drops that zero.
  CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &n);
  std::string out(n, '\0');
  CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &n);
  out.resize(n);
  return out;
}

std::string unbase64(std::string_view text) {
  DWORD n = 0;
  // Text that is not Base64 gives an empty string, which the caller has to check for.
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n,
                            nullptr, nullptr))
    return "";
  std::string out(n, '\0');
  CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                       reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr);
  out.resize(n);
  return out;
}

TEST(DpapiWindows, ProtectAndUnprotectInBothScopes) {
  for (Scope scope : {Scope::User, Scope::Machine}) {
    Binding b{scope, {}};
    // The explicit length keeps the zero byte in the value: 3 + 1 + 3 bytes and 2 for ñ in UTF-8
    // make 9. Without it the string would end after "tok".
    std::string value = std::string("tok\0en-ñ", 9);
    auto blob = Protect(b, value, kEntropy);
    ASSERT_TRUE(blob) << blob.error().Text();
    EXPECT_EQ(blob->find("tok"), std::string::npos);
    auto again = Protect(b, value, kEntropy);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *blob);  // each protection is its own
    auto back = Unprotect(b, *blob, kEntropy);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, value);
    // Unprotecting reads the scope from the blob itself.
    EXPECT_EQ(
        Unprotect({scope == Scope::User ? Scope::Machine : Scope::User, {}}, *blob, kEntropy).value_or("?"),
        value);
    auto wrong = Unprotect(b, *blob, "another entropy");
    ASSERT_FALSE(wrong);
    // rfind with position 0 looks only at the start, so this checks that the message begins with
    // the name of the failed call.
    EXPECT_EQ(wrong.error().Text().rfind("CryptUnprotectData: ", 0), 0u) << wrong.error().Text();
  }
  auto junk = Unprotect({}, "not a blob at all", kEntropy);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text().rfind("CryptUnprotectData: ", 0), 0u) << junk.error().Text();
}

TEST(DpapiWindows, SecretsFileIsReadBackByTheWindowsSide) {
  const ::tarnel::testing::TempDir tmp("tarnel-secrets");
  const fs::path dir = tmp / "secrets";
  ASSERT_FALSE(fsutil::MkdirOwnerOnly(dir));
  fs::path file = dir / "secrets.json";

  // One compact JSON object: key -> "dpapi:" + Base64 of the blob, an empty
  // value as an empty text.
  std::map<std::string, std::pair<Scope, std::string>> secrets = {
      {"3f9c2d1e-acct", {Scope::User, "user token"}},
      {"data:pg-1", {Scope::Machine, "machine pässword"}},
  };
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, sv] : secrets) {
    auto blob = Protect({sv.first, {}}, sv.second, kEntropy);
    ASSERT_TRUE(blob) << blob.error().Text();
    doc[key] = "dpapi:" + base64(*blob);
  }
  // An empty value is stored as it is, without protection or prefix, so the loop below does not
  // cover it.
  doc["empty"] = "";
  // dump without an indent writes a single line and escapes line breaks inside strings, which the
  // newline check below relies on.
  ASSERT_FALSE(fsutil::WriteFileAtomic(file, doc.dump()));

  auto text = fsutil::ReadFile(file);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next line.
  auto read = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read.size(), 3u);
  EXPECT_EQ(read["empty"], "");
  for (const auto& [key, sv] : secrets) {
    std::string stored = read[key].get<std::string>();
    ASSERT_EQ(stored.rfind("dpapi:", 0), 0u) << stored;
    // Six is the length of "dpapi:".
    std::string b64 = stored.substr(6);
    // Base64 writes 4 characters for every 3 bytes begun: 10 bytes give 16 characters, padding
    // included.
    EXPECT_EQ(b64.size() % 4, 0u);  // padded
    std::string blob = unbase64(b64);
    ASSERT_FALSE(blob.empty());
    auto value = Unprotect({sv.first, {}}, blob, kEntropy);
    ASSERT_TRUE(value) << key << ": " << value.error().Text();
    EXPECT_EQ(*value, sv.second);
  }
}

}  // namespace
}  // namespace tarnel::platform::dpapi
