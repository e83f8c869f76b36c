/*
 * Checks that errors keep their text and identity when wrapped, typed or formatted. The tests
 * build chains with Errorf, TypedError and Wrap, then question the outermost error.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

const Error ErrSentinel = NewError("sentinel");

// Answers for ErrSentinel only at status 404, so Is can succeed through the payload although the
// sentinel itself is not in the chain.
struct StatusError : ErrorPayload {
  int Status = 0;
  bool Is(const Error& target) const override { return Status == 404 && target == ErrSentinel; }
};

TEST(Error, WrapKeepsCauseThroughSeveralLayers) {
  Error inner = Errorf("read %s: %w", "a.pdf", ErrSentinel);
  Error outer = Errorf("upload %q: %w", "C:\\a.pdf", inner);
  EXPECT_EQ(outer.Text(), "upload \"C:\\\\a.pdf\": read a.pdf: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, NewError("sentinel")));  // same text, other identity
  EXPECT_FALSE(Is(Errorf("plain %v", ErrSentinel), ErrSentinel));  // %v does not wrap
}

TEST(Error, TypedErrorAnswersForSentinelAndAs) {
  StatusError p;
  p.Status = 404;
  Error typed = TypedError("tarnel: 404 not found", p);
  Error wrapped = Wrap(Wrap(typed, "job"), "sync");
  EXPECT_EQ(wrapped.Text(), "sync: job: tarnel: 404 not found");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  ASSERT_NE(As<StatusError>(wrapped), nullptr);
  EXPECT_EQ(As<StatusError>(wrapped)->Status, 404);
  EXPECT_EQ(As<StatusError>(ErrSentinel), nullptr);
}

TEST(Error, EmptyErrorAndFormatting) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(Is(none, Error{}));
  // Wrapping no error gives no error, so an outcome can be wrapped without a check first.
  EXPECT_EQ(Wrap(none, "x"), none);
  EXPECT_EQ(GoFormat("%d%% of %s, %v, %x", {42, "b", true, 255}), "42% of b, true, ff");
  // A verb without an argument leaves a marker in the text.
  EXPECT_EQ(GoFormat("%s %s", {"only"}), "only %!s(MISSING)");
  Result<int> r = Fail(ErrSentinel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSentinel));
}

}  // namespace
}  // namespace tarnel
