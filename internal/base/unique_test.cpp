/*
 * Checks the fsutil calls that create files and folders under names nobody holds yet, against real
 * temporary folders. CreateNew must refuse an existing entry, and CreateUnique and MakeUniqueDir
 * must give a different name at each call. The retry loop is tested through CreateUniqueName
 * alone, whose callback stands in for the creation, so collisions can be produced at will without
 * touching the disk.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::fsutil {
namespace {

namespace fs = std::filesystem;

TEST(CreateNew, MakesAFileAndRefusesWhatIsThere) {
  testing::TempDir tmp("unique");
  fs::path p = tmp.path / "new.txt";
  Result<Fd> made = CreateNew(p, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->valid());
  EXPECT_EQ(made->Close(), 0);
  EXPECT_TRUE(fs::is_regular_file(p));

  // A file, a folder and (where links are made) a link all count as there.
  fs::create_directory(tmp.path / "dir");
  std::vector<fs::path> taken = {p, tmp.path / "dir"};
#ifndef _WIN32
  // The link's target does not exist, so a check that followed the link would find the name free;
  // CreateNew has to count the link itself.
  fs::create_symlink(tmp.path / "missing-target", tmp.path / "link");
  taken.push_back(tmp.path / "link");
#endif
  for (const fs::path& t : taken) {
    SCOPED_TRACE(t.string());
    Result<Fd> again = CreateNew(t);
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrExist)) << again.error().Text();
  }
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(tmp.path / "missing-target"));  // nothing made through the link
#endif
}

TEST(CreateUnique, GivesNewNamesInTheFolderWithPrefixAndSuffix) {
  testing::TempDir tmp("unique");
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    Result<NewFile> f = CreateUnique(tmp.path, ".part-", ".tmp");
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->path.parent_path(), tmp.path);
    std::string name = ToUtf8(f->path.filename());
    EXPECT_TRUE(name.starts_with(".part-") && name.ends_with(".tmp")) << name;
    // The fixed parts take 6 + 4 = 10 characters, so a name has 26: the part between them is 16
    // long.
    EXPECT_EQ(name.size(), std::string(".part-.tmp").size() + 16);
    EXPECT_TRUE(f->fd.valid());
    EXPECT_TRUE(seen.insert(f->path).second);
  }
  // A missing parent is reported as such, neither created nor taken for a name collision.
  Result<NewFile> missing = CreateUnique(tmp.path / "no-such-folder", "x-", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Text();
}

TEST(CreateUniqueName, TriesAgainOnlyWhileTheNameIsTaken) {
  int calls = 0;
  // Taken twice, then made: the third name is the answer.
  Result<std::string> made = CreateUniqueName("p-", ".s", [&](const std::string&) {
    // Calls 1 and 2 report ErrExist and call 3 returns the empty Error, which means success and
    // ends the loop.
    return ++calls < 3 ? MakePathError("open", "x", ErrExist) : Error{};
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(made->starts_with("p-") && made->ends_with(".s"));

  // Another failure ends the loop at once and is the answer.
  calls = 0;
  const Error denied = NewError("denied");
  Result<std::string> refused = CreateUniqueName("p-", "", [&](const std::string&) {
    ++calls;
    return denied;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), denied);
  EXPECT_EQ(calls, 1);

  // Every name taken: the loop ends, with ErrExist.
  calls = 0;
  Result<std::string> full = CreateUniqueName("p-", "", [&](const std::string&) {
    ++calls;
    return MakePathError("open", "x", ErrExist);
  });
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrExist));
  // Pins the limit on attempts: 16 taken names, then the last kind of error is handed back.
  EXPECT_EQ(calls, 16);
}

TEST(MakeUniqueDir, MakesAnOwnerOnlyFolder) {
  testing::TempDir tmp("unique");
  Result<fs::path> a = MakeUniqueDir(tmp.path, "helper-");
  Result<fs::path> b = MakeUniqueDir(tmp.path, "helper-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::is_directory(*a));
  EXPECT_TRUE(ToUtf8(a->filename()).starts_with("helper-"));
#ifndef _WIN32
  // Masking with perms::all leaves out the set-id and sticky bits, so just the rwx bits are
  // compared, which must be 0700.
  EXPECT_EQ(fs::status(*a).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_FALSE(MakeUniqueDir(tmp.path / "no-such-folder", "helper-"));
}

}  // namespace
}  // namespace tarnel::fsutil
