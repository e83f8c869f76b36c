/*
 * The round-trip tests write, read back and delete real credentials under fresh random target
 * names, so an entry left by an aborted run cannot disturb the next. They need a working keyring
 * first, while the ended-context test does not, because Read and Write return before they reach
 * the store.
 */
#include "internal/platform/credstore.hpp"

#include <gtest/gtest.h>

#include "internal/crypto/crypto.hpp"
#include "internal/platform/credstore_testing.hpp"

namespace tarnel::platform::credstore {
namespace {

std::string freshTarget() {
  return "tarnel-test:" + *crypto::NewUUID();
}

TEST(Credstore, WriteReadReplaceDeleteAgainstARealSecretService) {
  TARNEL_NEED_KEYRING();
  Context ctx = Background();
  std::string t = freshTarget();
  EXPECT_TRUE(Is(Read(ctx, t).error(), ErrNotFound));
  EXPECT_TRUE(Is(Delete(ctx, t), ErrNotFound));

  ASSERT_FALSE(Write(ctx, t, "user-a", "first"));
  EXPECT_EQ(Read(ctx, t).value_or("?"), "first");
  // The length is explicit because a plain C string would end at the NUL after b; all 8 bytes,
  // including 0xFF, must come back.
  ASSERT_FALSE(Write(ctx, t, "user-a", std::string("b\0inary\xff", 8)));
  EXPECT_EQ(Read(ctx, t).value_or("?"), std::string("b\0inary\xff", 8));

  ASSERT_FALSE(Delete(ctx, t));
  EXPECT_TRUE(Is(Read(ctx, t).error(), ErrNotFound));
}

TEST(Credstore, AnEmptyBlobIsFound) {
  TARNEL_NEED_KEYRING();
  std::string t = freshTarget();
  ASSERT_FALSE(Write(Background(), t, "u", ""));
  // The Result is checked before its value, so ErrNotFound cannot pass for an empty blob.
  auto got = Read(Background(), t);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(Delete(Background(), t));
}

TEST(Credstore, TargetsAreKeptApart) {
  TARNEL_NEED_KEYRING();
  std::string a = freshTarget(), b = freshTarget();
  // Both entries share a user name, so only the target can tell them apart.
  ASSERT_FALSE(Write(Background(), a, "same-user", "A"));
  ASSERT_FALSE(Write(Background(), b, "same-user", "B"));
  EXPECT_EQ(Read(Background(), a).value_or("?"), "A");
  EXPECT_EQ(Read(Background(), b).value_or("?"), "B");
  EXPECT_FALSE(Delete(Background(), a));
  EXPECT_EQ(Read(Background(), b).value_or("?"), "B");
  EXPECT_FALSE(Delete(Background(), b));
}

TEST(Credstore, AnEndedContextIsNotCarriedOut) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(Read(ctx, "x").error(), ErrCanceled));
  EXPECT_TRUE(Is(Write(ctx, "x", "x", "y"), ErrCanceled));
}

}  // namespace
}  // namespace tarnel::platform::credstore
