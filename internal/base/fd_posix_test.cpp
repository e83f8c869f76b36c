#include "internal/base/fd.hpp"

#include <gtest/gtest.h>

#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

#include <fcntl.h>

namespace tarnel {
namespace {

// Whether fd is open in this process.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, ClosesOnceWhereverItEnds) {
  testing::TempDir tmp("fd");
  Result<Fd> made = fsutil::CreateNew(tmp.path / "a");
  ASSERT_TRUE(made);
  const int raw = made->get();
  ASSERT_TRUE(isOpen(raw));
  {
    Fd moved = std::move(*made);
    EXPECT_FALSE(made->valid());  // the moved-from owner closes nothing
    EXPECT_EQ(made->Close(), 0);
    EXPECT_TRUE(isOpen(raw));
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_FALSE(isOpen(raw));  // closed when its owner went

  Result<Fd> b = fsutil::CreateNew(tmp.path / "b");
  Result<Fd> c = fsutil::CreateNew(tmp.path / "c");
  ASSERT_TRUE(b && c);
  const int first = b->get(), second = c->get();
  *b = std::move(*c);  // the descriptor it held is closed, the new one kept
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(b->get(), second);
  EXPECT_EQ(b->Close(), 0);
  EXPECT_FALSE(isOpen(second));
  EXPECT_EQ(b->Close(), 0);  // twice is nothing

  Result<Fd> d = fsutil::CreateNew(tmp.path / "d");
  ASSERT_TRUE(d);
  int kept = d->Release();
  EXPECT_FALSE(d->valid());
  EXPECT_TRUE(isOpen(kept));  // released: the caller's to close
  EXPECT_EQ(Fd(kept).Close(), 0);
}

}  // namespace
}  // namespace tarnel
