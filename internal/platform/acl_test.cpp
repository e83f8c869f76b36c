/*
 * Runs protectDir on real folders and compares POSIX mode bits and error texts, then gives
 * modeOfSDDL a table of texts. Each ProtectDir case gets a fresh temporary root, deleted
 * afterwards. The cases that refuse a link, a file or a foreign folder also check that what stood
 * there is still as it was.
 */
#include "internal/platform/acl.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::platform {
namespace {

namespace fs = std::filesystem;

class ProtectDir : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override { root = ::tarnel::testing::MakeTempDir("tarnel-protectdir"); }
  void TearDown() override { fs::remove_all(root); }
  // Uses EXPECT because ASSERT needs a function that returns void; st starts zeroed, so a failed
  // lstat gives mode 0. The mask drops the file type and keeps the permission bits with setuid,
  // setgid and sticky.
  unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(ProtectDir, RefusesALinkAndLeavesItsTargetAlone) {
  fs::path target = root / "elsewhere";
  fs::create_directory(target);
  // Set separately because the umask cuts the mode of a new folder. As 0777 differs from 0700, a
  // change made through the link would show.
  fs::permissions(target, fs::perms(0777));
  fs::path link = root / "svc";
  fs::create_directory_symlink(target, link);

  Error e = protectDir(link, kServiceDirSDDL);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrUnsafeDirectory)) << e.Text();
  EXPECT_NE(e.Text().find("is a link to somewhere else"), std::string::npos) << e.Text();
  EXPECT_EQ(mode(target), 0777u);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ProtectDir, RefusesAPlainFileInTheFoldersPlace) {
  fs::path file = root / "svc";
  std::ofstream(file) << "x";
  Error e = protectDir(file, kServiceDirSDDL);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrUnsafeDirectory)) << e.Text();
  EXPECT_EQ(e.Text(), "unsafe directory: " + file.string() + " is not a folder; nothing was changed");
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(ProtectDir, CreatesTheFolderWithItsParentsAndGivesItTheTextsMode) {
  fs::path svc = root / "a" / "b" / "svc";
  ASSERT_FALSE(protectDir(svc, kServiceDirSDDL));
  EXPECT_EQ(mode(svc), 0700u);
  // Missing parents get the 0700 passed to MkdirAll, whatever mode the text stands for.
  EXPECT_EQ(mode(root / "a"), 0700u);

  // An existing folder too open for a service is tightened; the status
  // folder lets every user read.
  fs::path status = root / "status";
  fs::create_directory(status);
  fs::permissions(status, fs::perms(0777));
  ASSERT_FALSE(protectDir(status, kStatusDirSDDL));
  EXPECT_EQ(mode(status), 0755u);
  // Going from 0755 back to 0700 shows that the mode is replaced, not added to.
  ASSERT_FALSE(protectDir(status, kServiceDirSDDL));
  EXPECT_EQ(mode(status), 0700u);
}

TEST_F(ProtectDir, ATextThatIsNotSDDLFailsAfterTheFolderIsMade) {
  fs::path svc = root / "svc";
  Error e = protectDir(svc, "not sddl");
  ASSERT_TRUE(e);
  // The fault lies in the text and not in the folder, so the error must not be of the unsafe kind.
  EXPECT_FALSE(Is(e, ErrUnsafeDirectory));
  // rfind from position 0 can match only at the start, so this tests the beginning of the message.
  EXPECT_EQ(e.Text().rfind("the permissions of " + svc.string() + " could not be built: ", 0), 0u)
      << e.Text();
  EXPECT_TRUE(fs::is_directory(svc));
}

TEST_F(ProtectDir, RefusesAFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  fs::path svc = root / "svc";
  fs::create_directory(svc);
  fs::permissions(svc, fs::perms(0777));
  // With the test running as root, uid 12345 is neither 0 nor the effective uid, which is what the
  // owner check refuses.
  ASSERT_EQ(::chown(svc.c_str(), 12345, 12345), 0);
  Error e = protectDir(svc, kServiceDirSDDL);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrUnsafeDirectory));
  EXPECT_NE(e.Text().find("could not be handed to the administrators"), std::string::npos) << e.Text();
  EXPECT_NE(e.Text().find("(handing it over: "), std::string::npos) << e.Text();
  EXPECT_EQ(mode(svc), 0777u);
}

TEST(ModeOfSDDL, ReadsTheEntriesItKnows) {
  struct Case {
    std::string sddl;
    int mode;  // -1: refused
  };
  // The refused texts fail at different checks: an unknown account, a deny entry, an owner part
  // before "D:", no entry at all, and an entry without its closing bracket.
  for (const Case& c : std::vector<Case>{
           {std::string(kServiceDirSDDL), 0700},
           {std::string(kStatusDirSDDL), 0755},
           {"D:P(A;OICI;FA;;;SY)", 0700},
           {"D:P(A;OICI;FA;;;S-1-5-21-1)", -1},
           {"D:P(D;OICI;FA;;;WD)", -1},
           {"O:BAD:P(A;OICI;FA;;;SY)", -1},
           {"D:P", -1},
           {"D:P(A;OICI;FA;;;SY", -1},
       }) {
    auto m = detail::modeOfSDDL(c.sddl);
    if (c.mode < 0) {
      EXPECT_FALSE(m) << c.sddl;
    } else {
      // ASSERT leaves the test here, so that the next line does not read the mode of a failed
      // result.
      ASSERT_TRUE(m) << c.sddl << ": " << m.error().Text();
      EXPECT_EQ(*m, static_cast<unsigned>(c.mode)) << c.sddl;
    }
  }
}

}  // namespace
}  // namespace tarnel::platform
