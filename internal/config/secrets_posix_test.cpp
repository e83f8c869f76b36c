/*
 * Exercises the file store, the credential store and the chains over them with real files and a
 * real Secret Service. The file tests look at the JSON on disk as well as at the answers, since
 * the stored form, the permissions and an untouched file after a failure are part of what is kept.
 * The chain tests build their stores in separate folders and use a damaged file as the store that
 * fails. An Error is true when something went wrong, so ASSERT_FALSE on a Set or Delete means that
 * it succeeded.
 */
#include "internal/config/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/base/json.hpp"
#include "internal/config/testutil_test.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/credstore.hpp"
#include "internal/platform/credstore_testing.hpp"

namespace tarnel::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

const Context bg = Background();

uint32_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the nine permission bits and drops the file type, so the result compares directly with
  // values such as 0600.
  return st.st_mode & 0777;
}

json::Value fileJson(const fs::path& p) {
  // Text that does not parse gives a default Value, so a damaged file shows up as a failed
  // expectation in the caller.
  return json::Parse(ReadAll(p)).value_or(json::Value());
}

std::string freshKey() {
  // The credential store outlives the test's folder, so a new UUID keeps runs from meeting one
  // another's entries.
  return "test|" + *crypto::NewUUID();
}

// Members are initialised in the order declared: path needs tmp, and store needs path. Neither "a"
// nor "b" exists at first, so the first write has to create both folders.
class FileSecretsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = tmp.path / "a" / "b" / "secrets.json";
  FileSecrets store{path, false};
};

TEST_F(FileSecretsTest, ValuesAreKeptProtectedInACompactObject) {
  // No file exists yet; it reads as an empty set rather than as a failure.
  EXPECT_TRUE(Is(store.Get(bg, "k").error(), ErrNoToken));
  ASSERT_FALSE(store.Set(bg, "tarnel.example|t-1", "tok-123"));
  EXPECT_EQ(store.Get(bg, "tarnel.example|t-1").value_or("?"), "tok-123");

  std::string text = ReadAll(path);
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  json::Value v = fileJson(path);
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), 1u);
  std::string stored = v["tarnel.example|t-1"].get<std::string>();
  ASSERT_TRUE(stored.starts_with("dpapi:")) << stored;
  // 6 is the length of "dpapi:"; what follows must be Base64 on its own.
  EXPECT_TRUE(crypto::Base64Decode(stored.substr(6)));
  EXPECT_EQ(modeOf(path), 0600u);
  // Both folders the store had to create are closed to other users, not just the innermost one.
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path.parent_path().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  ASSERT_FALSE(store.Set(bg, "tarnel.example|t-1", "tok-456"));
  EXPECT_EQ(store.Get(bg, "tarnel.example|t-1").value_or("?"), "tok-456");
  ASSERT_FALSE(store.Delete(bg, "tarnel.example|t-1"));
  EXPECT_TRUE(Is(store.Get(bg, "tarnel.example|t-1").error(), ErrNoToken));
  // Removing the last key leaves an empty object, not a missing file.
  EXPECT_EQ(ReadAll(path), "{}");
}

TEST_F(FileSecretsTest, DeleteOfAnAbsentKeyWritesTheFile) {
  ASSERT_FALSE(store.Delete(bg, "nobody"));
  EXPECT_EQ(ReadAll(path), "{}");
}

TEST_F(FileSecretsTest, AnEmptyValueIsStoredEmptyAndReadsAsNoToken) {
  ASSERT_FALSE(store.Set(bg, "k", ""));
  // The empty text carries no "dpapi:" prefix, and reading it must not count as finding a plain
  // value.
  EXPECT_EQ(fileJson(path)["k"], "");
  EXPECT_TRUE(Is(store.Get(bg, "k").error(), ErrNoToken));
}

TEST_F(FileSecretsTest, APlainValueIsReadAndRewrittenProtected) {
  fs::create_directories(path.parent_path());
  WriteAll(path, R"({"k":"plain-token","other":"x"})");
  // This read also rewrites "k" in protected form. "other" keeps its plain text because only the
  // key asked for is converted.
  EXPECT_EQ(store.Get(bg, "k").value_or("?"), "plain-token");
  json::Value v = fileJson(path);
  EXPECT_TRUE(v["k"].get<std::string>().starts_with("dpapi:"));
  EXPECT_EQ(v["other"], "x");
  // The second read takes the other path, through decoding and unprotecting, and must give the
  // same token.
  EXPECT_EQ(store.Get(bg, "k").value_or("?"), "plain-token");
}

TEST_F(FileSecretsTest, ADamagedFileFailsEveryOperationUntilRewritten) {
  fs::create_directories(path.parent_path());
  // The empty text and "{" do not parse, "[]" and "null" are not objects, and the last kind holds
  // a number where a string is needed.
  for (const char* damaged : {"", "[]", "null", R"({"k":3})", "{"}) {
    WriteAll(path, damaged);
    auto got = store.Get(bg, "k");
    ASSERT_FALSE(got) << damaged;
    // ErrNoToken here would make a damaged file look like an account that was never paired.
    EXPECT_FALSE(Is(got.error(), ErrNoToken)) << damaged;
    EXPECT_TRUE(got.error().Text().starts_with("secrets: ")) << got.error().Text();
    EXPECT_TRUE(store.Set(bg, "k", "v")) << damaged;
    EXPECT_TRUE(store.Delete(bg, "k")) << damaged;
    // Set and Delete both failed on reading, so neither reached the write.
    EXPECT_EQ(ReadAll(path), damaged);
  }
  fs::remove(path);
  // With the damaged file gone the store starts again from an empty set.
  EXPECT_FALSE(store.Set(bg, "k", "v"));
}

TEST_F(FileSecretsTest, StoredTextsThatDoNotOpen) {
  fs::create_directories(path.parent_path());
  ASSERT_FALSE(store.Set(bg, "good", "v"));  // makes the key
  struct Case {
    std::string stored, want;
  };
  // One case for each step of unprotect: Base64 that does not decode, a decoded blob of no bytes,
  // and bytes that decode but do not open.
  std::vector<Case> cases = {
      {"dpapi:***", "dpapi: the stored token is not readable: "},
      {"dpapi:", "dpapi: empty blob"},
      {"dpapi:" + crypto::Base64Encode("\x01 not a blob of this key at all"),
       "dpapi: could not read the token (was it written on another machine or by another user?): "},
  };
  for (const auto& c : cases) {
    // Starts from the current file each time, so the "good" member survives for the last check.
    json::Value v = fileJson(path);
    v["k"] = c.stored;
    WriteAll(path, json::DumpCompact(v));
    auto got = store.Get(bg, "k");
    ASSERT_FALSE(got) << c.stored;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
  // A value protected under another computer's key does not open either.
  FileSecrets elsewhere(tmp.path / "other" / "secrets.json", false);
  // Its folder differs, so KeyFile names another key, and the text copied from it is well formed
  // but does not open here.
  ASSERT_FALSE(elsewhere.Set(bg, "k", "v"));
  json::Value v = fileJson(path);
  v["k"] = fileJson(elsewhere.Path)["k"];
  WriteAll(path, json::DumpCompact(v));
  EXPECT_TRUE(store.Get(bg, "k").error().Text().starts_with(cases.back().want));
  // One value that cannot be opened does not spoil the others in the same file.
  EXPECT_EQ(store.Get(bg, "good").value_or("?"), "v");
}

TEST_F(FileSecretsTest, AFailedProtectionLeavesTheFileAsItWas) {
  ASSERT_FALSE(store.Set(bg, "k", "v1"));
  std::string before = ReadAll(path);
  // The owner may still read the key, but so may others; protection is expected to refuse a key
  // file with this mode.
  fs::permissions(store.KeyFile(), fs::perms::owner_read | fs::perms::others_read);
  Error e = store.Set(bg, "k", "v2");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("dpapi: could not protect the token: ")) << e.Text();
  // The error must not carry the value that was being stored.
  EXPECT_EQ(e.Text().find("v2"), std::string::npos);
  EXPECT_EQ(ReadAll(path), before);
}

// The eight stores share nothing but the path, so only the mutex from lockFor orders them. Without
// it two threads could read the same members, and the later write would drop the other's key.
TEST_F(FileSecretsTest, ConcurrentChangesDoNotLoseOneAnother) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      FileSecrets own(path, false);  // a store of its own on the same file
      EXPECT_FALSE(own.Set(bg, "k" + std::to_string(i), "v" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(store.Get(bg, "k" + std::to_string(i)).value_or("?"), "v" + std::to_string(i));
}

TEST_F(FileSecretsTest, MachineScope) {
  FileSecrets machine(tmp.path / "svc" / "secrets.json", true);
  Error e = machine.Set(bg, "k", "v");
  // Machine scope needs root here: any other user must get an error, and the remaining checks
  // apply to root alone.
  if (::geteuid() != 0) {
    ASSERT_TRUE(e);
    return;
  }
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(machine.Get(bg, "k").value_or("?"), "v");
  struct stat st {};
  ASSERT_EQ(::stat(machine.KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The credential store itself.

TEST(Keyring, GetSetDeleteAgainstARealSecretService) {
  TARNEL_NEED_KEYRING();
  Keyring k;
  std::string key = freshKey();
  EXPECT_TRUE(Is(k.Get(bg, key).error(), ErrNoToken));
  // Deleting a key that was never stored is a success.
  EXPECT_FALSE(k.Delete(bg, key));
  ASSERT_FALSE(k.Set(bg, key, "tok-1"));
  EXPECT_EQ(k.Get(bg, key).value_or("?"), "tok-1");
  // Reads past Keyring under the target name spelled out in full: a change to that name would
  // leave credentials already stored out of reach.
  EXPECT_EQ(platform::credstore::Read(bg, "MORVIK Tarnel Local:" + key).value_or("?"), "tok-1");
  // FileSecrets treats an empty value as no token, but the credential store keeps it as a value.
  ASSERT_FALSE(k.Set(bg, key, ""));
  EXPECT_EQ(k.Get(bg, key).value_or("?"), "");  // an empty blob is a found value
  ASSERT_FALSE(k.Delete(bg, key));
  EXPECT_TRUE(Is(k.Get(bg, key).error(), ErrNoToken));
}

TEST(Keyring, RefusesAValueOverTheLimitWithoutShowingIt) {
  Keyring k;
  // One byte over the limit. The size check comes before any call to the credential store, so no
  // running service is needed and the fixed key leaves nothing behind.
  std::string big(Keyring::kMaxValueBytes + 1, 'x');
  Error e = k.Set(bg, "k", big);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "keyring: the value is too long for the credential store (2561 bytes, at most 2560)");
}

// Chains, over real stores: files in folders of their own, a damaged file as
// a store that fails, and the credential store.

class ChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileSecrets> file(const std::string& name) {
    // A name stands for a folder of its own, and so for a key file of its own. Nothing is created
    // until the first Set.
    return std::make_shared<FileSecrets>(tmp.path / name / "secrets.json", false);
  }
  // Get, Set and Delete on this store all fail with an error that starts with "secrets: " and is
  // not ErrNoToken.
  std::shared_ptr<FileSecrets> broken() {
    auto f = file("broken");
    fs::create_directories(f->Path.parent_path());
    WriteAll(f->Path, "not json");
    return f;
  }
  TempDir tmp;
};

TEST_F(ChainTest, GetTakesTheFirstValueFound) {
  auto a = file("a"), b = file("b");
  Chain c({a, b});
  // Both stores answer ErrNoToken, and so the chain does too.
  EXPECT_TRUE(Is(c.Get(bg, "k").error(), ErrNoToken));
  ASSERT_FALSE(b->Set(bg, "k", "from-b"));
  EXPECT_EQ(c.Get(bg, "k").value_or("?"), "from-b");
  ASSERT_FALSE(a->Set(bg, "k", "from-a"));
  EXPECT_EQ(c.Get(bg, "k").value_or("?"), "from-a");
}

TEST_F(ChainTest, AFailingStoreIsPassedOverButItsErrorBeatsNoToken) {
  auto bad = broken(), b = file("b");
  Chain c({bad, b});
  auto none = c.Get(bg, "k");
  ASSERT_FALSE(none);
  // b says "no token", but bad could not tell; the chain reports the failure so that the key is
  // not taken for absent.
  EXPECT_FALSE(Is(none.error(), ErrNoToken));
  EXPECT_TRUE(none.error().Text().starts_with("secrets: ")) << none.error().Text();
  ASSERT_FALSE(b->Set(bg, "k", "v"));
  EXPECT_EQ(c.Get(bg, "k").value_or("?"), "v");
}

TEST_F(ChainTest, SetGoesToTheFirstStoreThatTakesIt) {
  auto bad = broken(), a = file("a"), b = file("b");
  Chain c({bad, a, b});
  ASSERT_FALSE(c.Set(bg, "k", "v"));
  EXPECT_EQ(a->Get(bg, "k").value_or("?"), "v");
  // The chain asks b for a stale copy and gets ErrNoToken, so it skips Delete, which would have
  // created the file.
  EXPECT_FALSE(fs::exists(b->Path));  // never touched

  Chain all_bad({broken(), broken()});
  Error e = all_bad.Set(bg, "k", "v");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("secrets: ")) << e.Text();
  // A chain with no stores must report an error rather than seem to have kept the value.
  EXPECT_TRUE(Chain().Set(bg, "k", "v"));
}

TEST_F(ChainTest, SetRemovesStaleCopiesFromTheLaterStores) {
  auto a = file("a"), b = file("b"), other = file("other");
  ASSERT_FALSE(b->Set(bg, "k", "stale"));
  ASSERT_FALSE(b->Set(bg, "kept", "x"));
  Chain c({a, b, other});
  // a takes the value first; only then is the old copy in b removed, so a failed write would not
  // have cost the existing token.
  ASSERT_FALSE(c.Set(bg, "k", "fresh"));
  EXPECT_TRUE(Is(b->Get(bg, "k").error(), ErrNoToken));
  EXPECT_EQ(b->Get(bg, "kept").value_or("?"), "x");
  EXPECT_FALSE(fs::exists(other->Path));  // held nothing: left alone
  // The first store failing for a moment now finds no stale token below.
  WriteAll(a->Path, "damaged");
  auto got = c.Get(bg, "k");
  // b answers ErrNoToken and a fails, so a's error comes back and "stale" is not served.
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), ErrNoToken));
}

// A real file store that refuses to delete, and to write when told.
struct Stubborn : Secrets {
  explicit Stubborn(std::shared_ptr<FileSecrets> f) : file(std::move(f)) {}
  Error Delete(const Context&, std::string_view) override { return NewError("secrets: access denied"); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return file->Get(ctx, key); }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    if (refuse_writes) return NewError("secrets: access denied");
    return file->Set(ctx, key, value);
  }
  std::shared_ptr<FileSecrets> file;
  bool refuse_writes = false;
};

TEST_F(ChainTest, AStaleCopyThatCannotBeRemovedIsOverwrittenOrReported) {
  auto a = file("a"), b = file("b");
  ASSERT_FALSE(b->Set(bg, "k", "stale"));
  auto stubborn = std::make_shared<Stubborn>(b);
  Chain c({a, stubborn});
  // Delete is refused, so the chain writes "fresh" over the old copy in b; as both stores then
  // agree, Set succeeds.
  ASSERT_FALSE(c.Set(bg, "k", "fresh"));
  EXPECT_EQ(b->Get(bg, "k").value_or("?"), "fresh");

  ASSERT_FALSE(b->Set(bg, "k", "stale"));
  stubborn->refuse_writes = true;
  // Now neither removal nor overwriting works. Set returns an error although a already holds
  // "newer", because b would still serve "stale" if a failed.
  Error e = c.Set(bg, "k", "newer");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "secrets: saved, but an older copy could not be removed: secrets: access denied");
  EXPECT_EQ(a->Get(bg, "k").value_or("?"), "newer");
}

TEST_F(ChainTest, DeleteReachesEveryStoreAndReportsTheLastFailure) {
  auto a = file("a"), b = file("b");
  ASSERT_FALSE(a->Set(bg, "k", "1"));
  ASSERT_FALSE(b->Set(bg, "k", "2"));
  EXPECT_FALSE(Chain({a, b}).Delete(bg, "k"));
  EXPECT_TRUE(Is(a->Get(bg, "k").error(), ErrNoToken));
  EXPECT_TRUE(Is(b->Get(bg, "k").error(), ErrNoToken));
  EXPECT_FALSE(Chain({a, b}).Delete(bg, "never-held"));

  ASSERT_FALSE(b->Set(bg, "k", "2"));
  auto bad = broken();
  // The damaged store in the middle does not end the loop: b after it is still cleared, and the
  // failure is reported at the end.
  Error e = Chain({a, bad, b}).Delete(bg, "k");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("secrets: ")) << e.Text();
  EXPECT_TRUE(Is(b->Get(bg, "k").error(), ErrNoToken));
}

TEST_F(ChainTest, DefaultOrderOfTheSessionAndOfTheService) {
  auto session = std::dynamic_pointer_cast<Chain>(DefaultSecrets(tmp.path, false));
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Stores.size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<Keyring>(session->Stores[0]));
  auto user_file = std::dynamic_pointer_cast<FileSecrets>(session->Stores[1]);
  ASSERT_TRUE(user_file);
  EXPECT_EQ(user_file->Path, tmp.path / "secrets.json");
  EXPECT_FALSE(user_file->Machine);

  auto service = std::dynamic_pointer_cast<Chain>(DefaultSecrets(tmp.path, true));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Stores.size(), 2u);
  auto machine_file = std::dynamic_pointer_cast<FileSecrets>(service->Stores[0]);
  ASSERT_TRUE(machine_file);
  EXPECT_TRUE(machine_file->Machine);
  EXPECT_TRUE(std::dynamic_pointer_cast<Keyring>(service->Stores[1]));
  EXPECT_EQ(service->Own, 1u);  // the credential store is the person's
  // No limit: Set and Delete clamp it to the number of stores, two here, so both belong to the
  // session.
  EXPECT_EQ(session->Own, SIZE_MAX);
  EXPECT_TRUE(fs::is_empty(tmp.path));  // nothing read or made yet
}

TEST_F(ChainTest, ASessionWithAWorkingCredentialStore) {
  TARNEL_NEED_KEYRING();
  auto secrets = DefaultSecrets(tmp.path, false);
  fs::path file = tmp.path / "secrets.json";
  std::string key = freshKey();

  ASSERT_FALSE(secrets->Set(bg, key, "tok"));
  // Looking for a stale copy in the file does not create it.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Keyring().Get(bg, key).value_or("?"), "tok");
  EXPECT_EQ(secrets->Get(bg, key).value_or("?"), "tok");

  // A value an earlier failure left in the file is read only while the
  // credential store has none.
  std::string left = freshKey();
  // Written straight to the file, as if the credential store had been failing at that moment.
  ASSERT_FALSE(FileSecrets(file, false).Set(bg, left, "from-file"));
  EXPECT_EQ(secrets->Get(bg, left).value_or("?"), "from-file");
  ASSERT_FALSE(Keyring().Set(bg, left, "from-keyring"));
  EXPECT_EQ(secrets->Get(bg, left).value_or("?"), "from-keyring");

  // Too long for the credential store: it lands in the file.
  std::string big(Keyring::kMaxValueBytes + 100, 'z');
  std::string big_key = freshKey();
  ASSERT_FALSE(secrets->Set(bg, big_key, big));
  EXPECT_EQ(FileSecrets(file, false).Get(bg, big_key).value_or("?"), big);
  EXPECT_EQ(secrets->Get(bg, big_key).value_or("?"), big);

  ASSERT_FALSE(secrets->Delete(bg, key));
  // This key has a copy in both stores; if Delete stopped at the first, the final Get would find
  // "from-file".
  ASSERT_FALSE(secrets->Delete(bg, left));
  ASSERT_FALSE(secrets->Delete(bg, big_key));
  EXPECT_TRUE(Is(secrets->Get(bg, left).error(), ErrNoToken));
}

}  // namespace
}  // namespace tarnel::config
