/*
 * Exercises the file helpers against a real temporary folder, on a system with POSIX modes and
 * links. Each test builds its own files, calls a helper, and then looks at the disk with the
 * standard library where it can, so that a helper is not judged only by its own reports. Failures
 * matter as much as successes: tests check the kind of error, sometimes its exact text, and what
 * is left on the disk. An Error is true when something failed, so ASSERT_FALSE around a call means
 * that it succeeded.
 */
#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace tarnel::fsutil {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, made before it and removed after it.
class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ::tarnel::testing::MakeTempDir("tarnel-fsutil"); }
  void TearDown() override {
    std::error_code ec;
    // A folder without owner access could not be emptied, so the rights are added back first. The
    // error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Reads without ReadFile, so that a write is checked independently of the code under test.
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
  // The explicit length 7 counts the zero byte; without it the text would end at "se" and the test
  // would not show that binary content survives.
  ASSERT_FALSE(WriteFileAtomic(p, std::string("se\0cond", 7)));
  EXPECT_EQ(slurp(p), std::string("se\0cond", 7));
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  ASSERT_FALSE(WriteFileAtomic(dir_ / "public.txt", "x", {.mode = 0644}));
  EXPECT_EQ(mode(dir_ / "public.txt"), 0644u);
  // With no data the write loop never runs, yet the file must still be created and renamed into
  // place.
  ASSERT_FALSE(WriteFileAtomic(dir_ / "empty", ""));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(FsutilTest, StaleOrPlantedTmpIsNotFollowed) {
  fs::path p = dir_ / "config.json";
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir_ / "config.json.tmp");
  // Removing the .tmp name takes away the link and not its target, and the exclusive create then
  // makes a real file. Writing through the link would have changed victim.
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
  // The error names the final path at the rename step, while earlier steps name the .tmp file.
  EXPECT_TRUE(e.Text().starts_with("rename " + p.string() + ": ")) << e.Text();
  EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
  // A missing folder: nothing is made.
  Error missing = WriteFileAtomic(dir_ / "no" / "f", "x");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(Is(missing, ErrNotExist));
  auto* pe = As<PathError>(missing);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "open");
  // Removing the stale .tmp also hits the missing folder, but that is ignored as "nothing there";
  // the open of f.tmp is the first step to report it.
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
  // Without the option the link is followed as usual.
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
  // A folder can be opened for reading on Linux, so this error comes from the check on the
  // descriptor and not from the open.
  EXPECT_NE(folder.error().Text().find("is a directory"), std::string::npos);
  std::ofstream(dir_ / "big") << std::string(100, 'x');
  // The limit is inclusive: 100 bytes fail under a limit of 99 and pass under one of 100.
  EXPECT_TRUE(Is(ReadFile(dir_ / "big", {.max_bytes = 99}).error(), ErrTooLarge));
  EXPECT_EQ(ReadFile(dir_ / "big", {.max_bytes = 100}).value().size(), 100u);
}

TEST_F(FsutilTest, Folders) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_FALSE(MkdirAll(deep));
  EXPECT_TRUE(IsDir(deep));
  ASSERT_FALSE(MkdirAll(deep));  // already there
  // Joining an empty name leaves a trailing separator, the case where the last element is empty
  // and the work passes to the parent.
  ASSERT_FALSE(MkdirAll(dir_ / "trailing" / ""));
  EXPECT_TRUE(IsDir(dir_ / "trailing"));
  std::ofstream(dir_ / "file") << "x";
  // The failure comes from the parent: the recursion reaches "file", which exists and is not a
  // folder.
  EXPECT_TRUE(Is(MkdirAll(dir_ / "file" / "sub"), ErrNotDirectory));
  EXPECT_TRUE(MkdirAll(dir_ / "file"));

  fs::path own = dir_ / "own" / "cfg";
  ASSERT_FALSE(MkdirOwnerOnly(own));
  EXPECT_EQ(mode(own), 0700u);
  // A parent created on the way gets the owner-only mode as well.
  EXPECT_EQ(mode(dir_ / "own"), 0700u);
  ::chmod(own.c_str(), 0777);
  ASSERT_FALSE(MkdirOwnerOnly(own));  // tightened
  EXPECT_EQ(mode(own), 0700u);
  fs::create_directory_symlink(own, dir_ / "own-link");
  // The link leads to a proper 0700 folder and is refused all the same.
  EXPECT_TRUE(Is(MkdirOwnerOnly(dir_ / "own-link"), ErrSymlink));

  EXPECT_FALSE(RemoveIfExists(dir_ / "file"));
  // The second call finds nothing to remove, which counts as success.
  EXPECT_FALSE(RemoveIfExists(dir_ / "file"));
  EXPECT_FALSE(Exists(dir_ / "file"));
}

// A damaged file is kept under a dated name; a second one within the same
// second does not replace the first.
TEST_F(FsutilTest, DamagedFilesAreMovedAsideAndNeverOverwritten) {
  fs::path p = dir_ / "findings.json";
  std::ofstream(p) << "primera";
  auto first = MoveDamagedAside(p);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(
      std::regex_match(first->filename().string(), std::regex(R"(findings\.json\.damaged-\d{8}T\d{6}Z)")))
      << *first;
  std::ofstream(p) << "segunda";
  auto second = MoveDamagedAside(p);
  ASSERT_TRUE(second) << second.error().Text();
  // Within one second the second name needs a suffix; across a second boundary the times differ.
  // Either way the names must not match, so the test does not depend on the clock.
  EXPECT_NE(*second, *first);
  EXPECT_EQ(slurp(*first), "primera");
  EXPECT_EQ(slurp(*second), "segunda");

  auto missing = MoveDamagedAside(dir_ / "nada.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Text();
}

TEST_F(FsutilTest, FileFactsAndUTF8Paths) {
  const std::string dir = ToUtf8(dir_);
  const std::string file = JoinPath(dir, "año.txt");
  ASSERT_FALSE(WriteFileAtomic(FromUtf8(file), "12345"));
  EXPECT_TRUE(fs::exists(dir_ / u8"año.txt"));
  EXPECT_EQ(ToUtf8(dir_ / u8"año.txt"), file);

  Result<EntryInfo> f = Lstat(file);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->kind, EntryKind::Regular);
  EXPECT_EQ(f->size, 5);
  // Equality holds only if Lstat keeps the part of the time below one second.
  EXPECT_EQ(f->mtime, std::chrono::file_clock::to_sys(fs::last_write_time(FromUtf8(file))));
  EXPECT_EQ(Lstat(dir)->kind, EntryKind::Dir);
  fs::create_symlink(FromUtf8(file), dir_ / "link");
  EXPECT_EQ(Lstat(JoinPath(dir, "link"))->kind, EntryKind::Link);
  Result<EntryInfo> none = Lstat(JoinPath(dir, "none"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotExist));
  EXPECT_EQ(none.error().Text(), "lstat " + dir + "/none: no such file or directory");

  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/x/", "a"), "/x/a");
  EXPECT_EQ(BaseName("/x/y.pdf"), "y.pdf");
  EXPECT_EQ(BaseName("/x/y//"), "y");
  EXPECT_EQ(BaseName("y"), "y");
}

}  // namespace
}  // namespace tarnel::fsutil
