/*
 * Runs Protect and Unprotect against real key files, with a new temporary directory for each test.
 * A test names a key path below that directory; Protect creates the key and its folder on first
 * need, while Unprotect only reads. From there the tests change one thing at a time, such as the
 * blob, the entropy, or the key file's mode, owner or kind, and expect an error in the Result. One
 * test opens a fixed blob, which pins the stored layout.
 */
#include "internal/platform/dpapi.hpp"

#include "internal/base/sysenv.hpp"
#include "tests/support/tempdir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace tarnel::platform::dpapi {
namespace {

namespace fs = std::filesystem;

class DpapiTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = ::tarnel::testing::MakeTempDir("tarnel-dpapi"); }
  void TearDown() override { fs::remove_all(dir); }
  // The folder in the default name does not exist yet, so the first Protect has to make it as well
  // as the key.
  Binding user(const std::string& name = "folder/secrets.key") const { return {Scope::User, dir / name}; }

  fs::path dir;
};

uint32_t modeOf(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a link in place of the file would show its own mode instead of
  // its target's.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(DpapiTest, RoundTripMakesAnOwnerOnlyKeyOnFirstNeed) {
  Binding b = user();
  auto blob = Protect(b, "the token", "entropy");
  ASSERT_TRUE(blob) << blob.error().Text();
  EXPECT_EQ(blob->find("the token"), std::string::npos);
  EXPECT_EQ(modeOf(b.KeyFile), 0600u);
  EXPECT_EQ(modeOf(b.KeyFile.parent_path()), 0700u);
  // The file holds the raw key and nothing else; readKey refuses a file of any other length.
  EXPECT_EQ(fs::file_size(b.KeyFile), 32u);

  auto back = Unprotect(b, *blob, "entropy");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "the token");

  // Each blob has its own nonce; both open.
  auto again = Protect(b, "the token", "entropy");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(Unprotect(b, *again, "entropy").value_or("?"), "the token");
  // An empty value still makes a blob of 1 + 12 + 16 = 29 bytes, the shortest that Unprotect
  // accepts. The "?" tells a failure from an empty result.
  EXPECT_EQ(Unprotect(b, *Protect(b, "", "entropy"), "entropy").value_or("?"), "");
}

TEST_F(DpapiTest, ABlobOpensOnlyWithItsKeyEntropyAndBytes) {
  Binding b = user();
  std::string blob = *Protect(b, "secret", "entropy");

  EXPECT_FALSE(Unprotect(b, blob, "other entropy"));
  std::string tampered = blob;
  // The blob has 1 + 12 + 6 + 16 = 35 bytes, so index 17 is changed, which lies in the encrypted
  // text (13 to 18). The format byte stays right, so it is the tag check that refuses.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(Unprotect(b, tampered, "entropy"));
  // Ten bytes are below the 29-byte minimum, so this is refused before the key file is opened.
  EXPECT_FALSE(Unprotect(b, blob.substr(0, 10), "entropy"));
  // Another key file stands for another account or computer.
  EXPECT_FALSE(Unprotect(user("elsewhere/secrets.key"), blob, "entropy"));
  // The call above failed because that key file was missing. This one creates it, so the next
  // check compares two real keys and fails at the tag.
  auto other = Protect(user("elsewhere/secrets.key"), "x", "entropy");
  ASSERT_TRUE(other);
  EXPECT_FALSE(Unprotect(b, *other, "entropy"));
  // Unprotect never makes a key.
  EXPECT_FALSE(fs::exists(dir / "none" / "secrets.key"));
  EXPECT_FALSE(Unprotect(user("none/secrets.key"), blob, "entropy"));
  EXPECT_FALSE(fs::exists(dir / "none" / "secrets.key"));
}

// A blob written before, by another AES-256-GCM implementation: the key file
// holds bytes 0..31, the nonce is 0..11 and the entropy its extra data.
TEST_F(DpapiTest, ABlobOfTheStandardCipherOpens) {
  Binding b = user();
  fs::create_directories(b.KeyFile.parent_path());
  std::string key, nonce;
  for (int i = 0; i < 32; i++) key += static_cast<char>(i);
  for (int i = 0; i < 12; i++) nonce += static_cast<char>(i);
  {
    std::FILE* f = sysenv::OpenFile(b.KeyFile, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(key.data(), 1, key.size(), f), key.size());
    std::fclose(f);
  }
  // readKey refuses a key file with any group or other permission bit, so the mode must be 0600
  // whatever the file was created with.
  fs::permissions(b.KeyFile, fs::perms::owner_read | fs::perms::owner_write);
  auto unhex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
  };
  // The layout is the format byte 1, the 12 nonce bytes, 9 bytes of encrypted text (as long as
  // "the token") and the 16-byte tag.
  std::string blob = "\x01" + nonce + unhex("336ab33bb18aa97ee3") + unhex("d1a934e69c258290e90610b5e16c77b3");
  auto back = Unprotect(b, blob, "entropy");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "the token");
  EXPECT_FALSE(Unprotect(b, blob, ""));
}

TEST_F(DpapiTest, AKeyOthersCanReadIsRefused) {
  Binding b = user();
  std::string blob = *Protect(b, "secret", "e");
  // This makes the mode 0640; masked with 077 it leaves 040, which is not zero.
  fs::permissions(b.KeyFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto r = Unprotect(b, blob, "e");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("can be read by other accounts"), std::string::npos) << r.error().Text();
  // Protect must not replace a refused key, as that would orphan earlier blobs: keyFor makes a key
  // only when the file does not exist.
  EXPECT_FALSE(Protect(b, "x", "e"));
}

TEST_F(DpapiTest, ALinkInPlaceOfTheKeyIsRefused) {
  Binding b = user();
  std::string blob = *Protect(b, "secret", "e");
  fs::rename(b.KeyFile, dir / "real.key");
  // The link leads to the right key with the right owner and mode, so only the O_NOFOLLOW in
  // openKey can refuse it.
  fs::create_symlink(dir / "real.key", b.KeyFile);
  EXPECT_FALSE(Unprotect(b, blob, "e"));
}

TEST_F(DpapiTest, ConcurrentFirstUsesAgreeOnOneKey) {
  Binding b = user("race/secrets.key");
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < blobs.size(); ++i) {
    // Each thread writes its own element of a vector that is already full size, so no lock is
    // needed. A failed Protect leaves an empty blob, which the check after the joins reports.
    threads.emplace_back([&, i] { blobs[i] = Protect(b, "v" + std::to_string(i), "e").value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(Unprotect(b, blobs[i], "e").value_or("?"), "v" + std::to_string(i));
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "race")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST_F(DpapiTest, MachineScopeKeyBelongsToRoot) {
  Binding b{Scope::Machine, dir / "svc" / "secrets.key"};
  auto blob = Protect(b, "machine secret", "e");
  // Without root, makeKey stops before it creates a folder or file, and its message names the root
  // account.
  if (::geteuid() != 0) {
    ASSERT_FALSE(blob);
    EXPECT_NE(blob.error().Text().find("root"), std::string::npos);
    return;
  }
  ASSERT_TRUE(blob) << blob.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(b.KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Unprotect(b, *blob, "e").value_or("?"), "machine secret");
  // A key that someone else owns does not count as the machine's.
  ASSERT_EQ(::chown(b.KeyFile.c_str(), 1, 1), 0);
  auto r = Unprotect(b, *blob, "e");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not owned by root"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::platform::dpapi
