#include "internal/base/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tarnel::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fsutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static uint32_t mode(const fs::path& p) { return Mode(p).value(); }
  fs::path dir_;
};

TEST_F(FsutilTest, AtomicWriteReplacesWithModeAndLeavesNoTmp) {
  fs::path p = dir_ / "config.json";
  ASSERT_FALSE(WriteFileAtomic(p, "first"));
  EXPECT_EQ(slurp(p), "first");
  EXPECT_EQ(mode(p), 0600u);
  // An existing file with a wider mode is replaced by a 0600 one.
  ::chmod(p.c_str(), 0644);
  ASSERT_FALSE(WriteFileAtomic(p, std::string("se\0cond", 7)));
  EXPECT_EQ(slurp(p), std::string("se\0cond", 7));
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  ASSERT_FALSE(WriteFileAtomic(dir_ / "public.txt", "x", {.mode = 0644}));
  EXPECT_EQ(mode(dir_ / "public.txt"), 0644u);
  ASSERT_FALSE(WriteFileAtomic(dir_ / "empty", ""));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(FsutilTest, StaleOrPlantedTmpIsNotFollowed) {
  fs::path p = dir_ / "config.json";
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir_ / "config.json.tmp");
  ASSERT_FALSE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(p), "new");
  EXPECT_FALSE(fs::is_symlink(p));
}

TEST_F(FsutilTest, FailedWriteKeepsOldContentAndCleansTmp) {
  // The target is a folder: the rename fails after the .tmp was written.
  fs::path p = dir_ / "taken";
  fs::create_directory(p);
  std::ofstream(p / "inside") << "x";
  Error e = WriteFileAtomic(p, "data");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("rename " + p.string() + ": ")) << e.Text();
  EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
  // A missing folder: nothing is made.
  Error missing = WriteFileAtomic(dir_ / "no" / "f", "x");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(Is(missing, ErrNotExist));
  auto* pe = As<PathError>(missing);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "open");
  EXPECT_EQ(missing.Text(), "open " + (dir_ / "no" / "f.tmp").string() + ": no such file or directory");
}

TEST_F(FsutilTest, SymlinksRefusedWhenAsked) {
  fs::path target = dir_ / "real";
  std::ofstream(target) << "real";
  fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  Error e = WriteFileAtomic(link, "x", {.refuse_symlink = true});
  EXPECT_TRUE(Is(e, ErrSymlink)) << e.Text();
  EXPECT_EQ(slurp(target), "real");
  EXPECT_TRUE(fs::is_symlink(link));
  auto r = ReadFile(link, {.refuse_symlink = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSymlink));
  EXPECT_EQ(ReadFile(link).value(), "real");
  EXPECT_TRUE(Is(RefuseSymlink(link), ErrSymlink));
  EXPECT_FALSE(RefuseSymlink(target));
  EXPECT_FALSE(RefuseSymlink(dir_ / "absent"));
}

TEST_F(FsutilTest, ReadFileErrors) {
  auto missing = ReadFile(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Text().find("is a directory"), std::string::npos);
  std::ofstream(dir_ / "big") << std::string(100, 'x');
  EXPECT_TRUE(Is(ReadFile(dir_ / "big", {.max_bytes = 99}).error(), ErrTooLarge));
  EXPECT_EQ(ReadFile(dir_ / "big", {.max_bytes = 100}).value().size(), 100u);
}

TEST_F(FsutilTest, Folders) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_FALSE(MkdirAll(deep));
  EXPECT_TRUE(IsDir(deep));
  ASSERT_FALSE(MkdirAll(deep));  // already there
  ASSERT_FALSE(MkdirAll(dir_ / "trailing" / ""));
  EXPECT_TRUE(IsDir(dir_ / "trailing"));
  std::ofstream(dir_ / "file") << "x";
  EXPECT_TRUE(Is(MkdirAll(dir_ / "file" / "sub"), ErrNotDirectory));
  EXPECT_TRUE(MkdirAll(dir_ / "file"));

  fs::path own = dir_ / "own" / "cfg";
  ASSERT_FALSE(MkdirOwnerOnly(own));
  EXPECT_EQ(mode(own), 0700u);
  EXPECT_EQ(mode(dir_ / "own"), 0700u);
  ::chmod(own.c_str(), 0777);
  ASSERT_FALSE(MkdirOwnerOnly(own));  // tightened
  EXPECT_EQ(mode(own), 0700u);
  fs::create_directory_symlink(own, dir_ / "own-link");
  EXPECT_TRUE(Is(MkdirOwnerOnly(dir_ / "own-link"), ErrSymlink));

  EXPECT_FALSE(RemoveIfExists(dir_ / "file"));
  EXPECT_FALSE(RemoveIfExists(dir_ / "file"));
  EXPECT_FALSE(Exists(dir_ / "file"));
}

}  // namespace
}  // namespace tarnel::fsutil
