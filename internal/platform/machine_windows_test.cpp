/*
 * Tests the Windows machine facts and the registry functions against the live registry. The first
 * test changes the machine's own MachineGuid and depends on MachineGuidGuard to write it back; the
 * registry fixture works under a key of its own that it deletes afterwards. In the checks an Error
 * is true when something failed, so ASSERT_FALSE around a write means that it worked, while a
 * Result is true when it holds a value.
 */
#include <windows.h>

#include <bcrypt.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/strutil.hpp"
#include "internal/platform/machine.hpp"
#include "internal/platform/registry.hpp"

namespace tarnel::platform {
namespace {

constexpr const char* kCryptography = "SOFTWARE\\Microsoft\\Cryptography";

// SHA-256 by the system's own provider, in lower-case hexadecimal.
std::string sha256Hex(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  unsigned char digest[32] = {};
  // A provider that cannot be opened gives an empty text, which the length check on the id would
  // catch.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return "";
  BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
             static_cast<ULONG>(data.size()), digest, sizeof digest);
  BCryptCloseAlgorithmProvider(alg, 0);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // The high half of the byte comes first: 0xf7 becomes "f" and then "7", so 32 bytes give 64
    // characters.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The machine id as the agent makes it from the stored GUID.
std::string machineID(std::string_view raw) {
  // Trimming and lower-casing come before the hash, so spellings that differ only in case or outer
  // blanks share one id.
  std::string guid = strutil::ToLower(strutil::TrimSpace(raw));
  // A value of nothing but blanks counts as no GUID; without this test the bare prefix would be
  // hashed and look like a real id.
  return guid.empty() ? "" : sha256Hex("quartz-fen-ember:" + guid);
}

// Puts the machine GUID back as it was when the test began.
class MachineGuidGuard {
 public:
  MachineGuidGuard() {
    auto v = registry::ReadString(registry::Hive::LocalMachine, kCryptography, "MachineGuid",
                                  registry::View::Force64);
    if (v) saved_ = *v;
  }
  // Runs on each way out of the test, a failed ASSERT included. Nothing is written if the
  // constructor found no text value.
  ~MachineGuidGuard() {
    if (saved_) {
      // EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
      // destructor.
      EXPECT_FALSE(registry::WriteString(registry::Hive::LocalMachine, kCryptography, "MachineGuid", *saved_));
    }
  }
  const std::optional<std::string>& Saved() const { return saved_; }

 private:
  std::optional<std::string> saved_;
};

TEST(MachineWindows, MachineGuidIsReadFromTheRegistryAndHashed) {
  MachineGuidGuard guard;
  // Stops before the first write when there is no saved value to put back.
  ASSERT_TRUE(guard.Saved()) << "wineboot leaves a MachineGuid in every prefix";
  std::string raw = MachineGUID();
  EXPECT_EQ(raw, *guard.Saved());
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(strutil::TrimSpace(raw).size(), 36u) << raw;
  std::string id = machineID(raw);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Read as stored, blanks and capitals included; the id is the same as the
  // trimmed lower-case form's.
  ASSERT_FALSE(registry::WriteString(registry::Hive::LocalMachine, kCryptography, "MachineGuid",
                                     "  6F1ED002-AB5D-11D1-9C5C-00A0C91EF2A3\t"));
  EXPECT_EQ(MachineGUID(), "  6F1ED002-AB5D-11D1-9C5C-00A0C91EF2A3\t");
  EXPECT_EQ(machineID(MachineGUID()), "f773518a065a031a337706b7990a8922d841e07ccf7996017eb0f63e6ec742b5");

  // A GUID that cannot be read is empty, and so is the id.
  ASSERT_FALSE(registry::DeleteValue(registry::Hive::LocalMachine, kCryptography, "MachineGuid"));
  EXPECT_EQ(MachineGUID(), "");
  EXPECT_EQ(machineID(MachineGUID()), "");
  // The value exists again but as a number, which must read as empty just like a missing one.
  ASSERT_FALSE(registry::WriteDword(registry::Hive::LocalMachine, kCryptography, "MachineGuid", 7));
  EXPECT_EQ(MachineGUID(), "");
}

TEST(MachineWindows, VersionValuesAndHostName) {
  OSVersionValues v = ReadOSVersionValues();
  EXPECT_TRUE(v.Found);
  EXPECT_TRUE(v.Name.empty());
  // Fatal, since the digit check below would pass on an empty text.
  ASSERT_FALSE(v.Build.empty());
  EXPECT_EQ(v.Build.find_first_not_of("0123456789"), std::string::npos) << v.Build;
  auto host = HostName();
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('\0'), std::string::npos);
}

// Gives a test a key under the current user named after the process id, so that test processes
// running side by side do not meet. TearDown removes the whole tree, also after a failed ASSERT.
class RegistryWindows : public ::testing::Test {
 protected:
  void SetUp() override { key_ = "Software\\Tarnel Local Test " + std::to_string(GetCurrentProcessId()); }
  void TearDown() override {
    // Copying char by char into wide characters is right only while the key is plain ASCII, as it
    // is here.
    RegDeleteTreeW(HKEY_CURRENT_USER, std::wstring(key_.begin(), key_.end()).c_str());
  }
  std::string key_;
};

TEST_F(RegistryWindows, ValuesRoundTripAndMissingOnesAreNotThere) {
  using namespace registry;
  const Hive cu = Hive::CurrentUser;
  // Two levels below a key that does not exist yet, so the first write has to create the parents
  // too.
  std::string sub = key_ + "\\Shell\\open";
  EXPECT_TRUE(Is(ReadString(cu, sub, "v").error(), ErrNotExist));
  ASSERT_FALSE(WriteString(cu, sub, "v", "C:\\Programas\\Tarnel Ü\\tarnel-local.exe \"%1\""));
  EXPECT_EQ(ReadString(cu, sub, "v").value_or("?"), "C:\\Programas\\Tarnel Ü\\tarnel-local.exe \"%1\"");
  EXPECT_EQ(ReadString(cu, sub, "v", View::Force64).value_or("?"),
            "C:\\Programas\\Tarnel Ü\\tarnel-local.exe \"%1\"");
  ASSERT_FALSE(WriteString(cu, sub, "", "default"));
  EXPECT_EQ(ReadString(cu, sub, "").value_or("?"), "default");
  ASSERT_FALSE(WriteString(cu, sub, "empty", ""));
  // The fallback "?" tells a failed read from a value that is there and empty.
  EXPECT_EQ(ReadString(cu, sub, "empty").value_or("?"), "");
  EXPECT_TRUE(Is(ReadString(cu, sub, "absent").error(), ErrNotExist));

  ASSERT_FALSE(WriteDword(cu, key_, "n", 0xfffffffeu));
  EXPECT_EQ(ReadDword(cu, key_, "n").value_or(0), 0xfffffffeu);
  // A value of the other type is an error, not a missing value.
  auto not_text = ReadString(cu, key_, "n");
  ASSERT_FALSE(not_text);
  EXPECT_FALSE(Is(not_text.error(), ErrNotExist));
  // The text is longer than four bytes, so this read fails on its size before the type is
  // compared.
  auto not_number = ReadDword(cu, sub, "v");
  ASSERT_FALSE(not_number);
  EXPECT_FALSE(Is(not_number.error(), ErrNotExist));

  ASSERT_FALSE(DeleteValue(cu, sub, "v"));
  EXPECT_TRUE(Is(ReadString(cu, sub, "v").error(), ErrNotExist));
  EXPECT_FALSE(DeleteValue(cu, sub, "v"));
  EXPECT_FALSE(DeleteValue(cu, key_ + "\\No such key", "v"));
}

}  // namespace
}  // namespace tarnel::platform
