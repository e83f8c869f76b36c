#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/credstore.hpp"

namespace tarnel::platform::credstore {
namespace {

// Targets of one test run, apart from those of any other run in the prefix.
std::string target(std::string_view name) {
  return "MORVIK Tarnel Local test " + std::to_string(GetCurrentProcessId()) + ":" + std::string(name);
}

TEST(CredstoreWindows, WriteReadReplaceDeleteInTheCredentialManager) {
  Context ctx = Background();
  std::string t = target("acct-ñ");
  EXPECT_TRUE(Is(Read(ctx, t).error(), ErrNotFound));
  EXPECT_TRUE(Is(Delete(ctx, t), ErrNotFound));

  ASSERT_FALSE(Write(ctx, t, "acct-ñ", "first"));
  EXPECT_EQ(Read(ctx, t).value_or("?"), "first");
  ASSERT_FALSE(Write(ctx, t, "acct-ñ", std::string("b\0inary\xff", 8)));
  EXPECT_EQ(Read(ctx, t).value_or("?"), std::string("b\0inary\xff", 8));
  // The largest value the agent stores there.
  std::string big(2560, 'k');
  ASSERT_FALSE(Write(ctx, t, "acct-ñ", big));
  EXPECT_EQ(Read(ctx, t).value_or("?"), big);

  ASSERT_FALSE(Delete(ctx, t));
  // After the delete the credential is gone: the not-found the secret
  // stores turn into "no token stored for this account".
  auto gone = Read(ctx, t);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
  EXPECT_TRUE(Is(Delete(ctx, t), ErrNotFound));
}

TEST(CredstoreWindows, AnEmptyBlobIsFoundAndTargetsAreKeptApart) {
  Context ctx = Background();
  std::string a = target("a"), b = target("b");
  ASSERT_FALSE(Write(ctx, a, "same", ""));
  ASSERT_FALSE(Write(ctx, b, "same", "B"));
  auto got = Read(ctx, a);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(Read(ctx, b).value_or("?"), "B");
  EXPECT_FALSE(Delete(ctx, a));
  EXPECT_EQ(Read(ctx, b).value_or("?"), "B");
  EXPECT_FALSE(Delete(ctx, b));
}

TEST(CredstoreWindows, AnEndedContextDoesNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(Read(ctx, "x").error(), ErrCanceled));
  EXPECT_TRUE(Is(Write(ctx, target("never"), "x", "y"), ErrCanceled));
  EXPECT_TRUE(Is(Delete(ctx, "x"), ErrCanceled));
  EXPECT_TRUE(Is(Read(Background(), target("never")).error(), ErrNotFound));
}

}  // namespace
}  // namespace tarnel::platform::credstore
