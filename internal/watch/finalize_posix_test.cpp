/*
 * Exercises finalisation and the purge on real temporary folders, checking both the returned path
 * and error and what is left on disk. A test writes an original under the fixture's folder, calls
 * Finalize with a fixed local date, and then looks into the month or rejected folder. Failures are
 * staged by replacing single functions in a FileSystem while the others stay real. The sent time
 * and the purge time are both passed in, so keep days are tested without waiting, and only the
 * retry waits use the real clock.
 */
#include "internal/watch/finalize.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/watch/fileops.hpp"
#include "internal/watch/testdir_test.hpp"

namespace tarnel::watch {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Built from local time because the month folder is named in local time too; the default noon
// stays well clear of a change of day or month.
SysTime local(int y, int mo, int d, int h = 12) {
  auto t = timeutil::FromLocal(y, mo, d, h, 0, 0);
  EXPECT_TRUE(t);
  return *t;
}

// A file that cannot be examined fails the test but still gives a time, so the comparison that
// follows runs without touching an empty result.
SysTime mtimeOf(const fs::path& p) {
  auto info = fsutil::Lstat(p.string());
  EXPECT_TRUE(info);
  return info ? info->mtime : SysTime{};
}

class FinalizeTest : public ::testing::Test {
 protected:
  // Must stay declared before folder, whose initialiser asks it for the path. Identity is left
  // unset there, so Finalize skips the replaced-folder check unless a test fills it in.
  testing::TempDir tmp;
  Folder folder{.UUID = "wf-1", .Name = "Escáner", .Path = tmp.Utf8(), .AfterSend = "move", .KeepDays = 30};
  SysTime may = local(2024, 5, 15);

  // The real file system, with quick retries and a count of each operation.
  FileSystem quick() {
    FileSystem f = RealFileSystem();
    // Six failures wait 1 + 2 + ... + 6 = 21 steps: 21 ms here, against more than five seconds
    // with the default step of 250 ms.
    f.RetryStep = std::chrono::milliseconds(1);
    return f;
  }
  std::string original(const std::string& rel, const std::string& data = "contenido") {
    writeFile(tmp.path / rel, data);
    return tmp.Utf8(rel);
  }
};

// Only the last dot starts the extension, so "a.tar.gz" is numbered as "a.tar (2).gz", and a name
// without a dot takes the number at its end.
TEST_F(FinalizeTest, AcceptedFilesGoToTheMonthFolderWithNumberedNamesOnClashes) {
  struct Case {
    std::string name;
    std::vector<std::string> results;
  };
  std::vector<Case> cases = {
      {"informe.pdf", {"informe.pdf", "informe (2).pdf", "informe (3).pdf"}},
      {"LEEME", {"LEEME", "LEEME (2)", "LEEME (3)"}},
      {"a.tar.gz", {"a.tar.gz", "a.tar (2).gz", "a.tar (3).gz"}},
  };
  const fs::path month = tmp.path / "Enviados" / "2024-05";
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.results.size(); ++i) {
      // The previous pass moved the file away, so the same name is free again. The pass number in
      // the contents would show an earlier file being overwritten.
      std::string from = original(c.name, c.name + std::to_string(i));
      Finalized r = Finalize(Background(), from, false, may, folder);
      ASSERT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(r.Path, (month / c.results[i]).string());
      EXPECT_EQ(readFile(r.Path), c.name + std::to_string(i));
      EXPECT_FALSE(fs::exists(from));
    }
  }
}

// A folder swapped since the file was sent, for a link or for another
// folder, is neither written into nor deleted from: for every action.
TEST_F(FinalizeTest, AReplacedFolderIsNotWrittenIntoNorDeletedFrom) {
  const fs::path in = tmp.path / "in";
  fs::create_directories(in);
  // Taken while the folder is still the registered one; the later checks compare against this
  // value.
  auto id = FolderIdentity(in.string());
  ASSERT_TRUE(id) << id.error().Text();
  Folder f = folder;
  f.Path = in.string();
  f.Identity = *id;

  // Renaming keeps the directory's identity, which is why it can be put back at the end and be
  // accepted again.
  fs::rename(in, tmp.path / "antes");
  fs::create_directories(tmp.path / "ajena");
  writeFile(tmp.path / "ajena" / "carta.pdf", "ajena");
  for (bool replace_with_link : {true, false}) {
    std::error_code ec;
    // In the second pass this removes the link itself, not the folder behind it. In the first
    // there is nothing at the path, and the error code keeps that from throwing.
    fs::remove(in, ec);
    if (replace_with_link) {
      fs::create_directory_symlink(tmp.path / "ajena", in);
    } else {
      fs::create_directories(in);
      writeFile(in / "carta.pdf", "ajena");
    }
    // The identity is checked before the action is chosen, so moving, deleting and setting aside
    // must all give the same answer.
    for (auto [rejected, after] : {std::pair{false, "move"}, {false, "delete"}, {true, "move"}}) {
      f.AfterSend = after;
      Finalized r = Finalize(Background(), (in / "carta.pdf").string(), rejected, may, f, quick());
      EXPECT_EQ(r.Err.Text(), kReplacedFolder) << after;
      EXPECT_EQ(r.Path, (in / "carta.pdf").string());
      EXPECT_EQ(readFile(in / "carta.pdf"), "ajena") << after;
      EXPECT_FALSE(fs::exists(tmp.path / "ajena" / "Enviados"));
      EXPECT_FALSE(fs::exists(tmp.path / "ajena" / "No enviados"));
      EXPECT_FALSE(fs::exists(in / "Enviados"));
    }
  }

  // The registered folder back in its place: finalised as ever.
  fs::remove_all(in);
  // By now the path holds the plain folder made in the second pass, and it has to be cleared
  // before the registered one can return.
  fs::rename(tmp.path / "antes", in);
  writeFile(in / "carta.pdf", "nuestra");
  f.AfterSend = "move";
  Finalized r = Finalize(Background(), (in / "carta.pdf").string(), false, may, f, quick());
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(readFile(r.Path), "nuestra");
}

TEST_F(FinalizeTest, AMovedOriginalTakesTheTimeOfFinalisation) {
  // Copied into the folder with the time it had elsewhere, two years ago.
  std::string from = original("viejo.pdf");
  ASSERT_FALSE(detail::setModTime(from, local(2022, 1, 1)));
  Finalized r = Finalize(Background(), from, false, may, folder);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(mtimeOf(r.Path), may);
  // So it stays for its keep days instead of going at the next housekeeping.
  EXPECT_EQ(PurgeSent(may + std::chrono::hours(24), folder), 0);
  EXPECT_TRUE(fs::exists(r.Path));
  // Exactly 30 days on, the limit equals the file's own time, and a time equal to the limit counts
  // as expired.
  EXPECT_EQ(PurgeSent(may + std::chrono::hours(24 * 30), folder), 1);
}

TEST_F(FinalizeTest, AnOriginalWhoseTimeCannotBeSetIsNotPurgedEarly) {
  FileSystem no_time = quick();
  // Drives stampSent into its second way: copy to ".ajeno.pdf.enviado", remove the moved file,
  // rename the copy back.
  no_time.SetModTime = [](const std::string& p, SysTime) {
    return fsutil::MakePathError("chtimes", fsutil::FromUtf8(p), EPERM);
  };
  // Its own copy takes the original's place, as new as the sending.
  std::string from = original("ajeno.pdf", "de otro usuario");
  ASSERT_FALSE(detail::setModTime(from, local(2022, 1, 1)));
  Finalized r = Finalize(Background(), from, false, may, folder, no_time);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Path, (tmp.path / "Enviados" / "2024-05" / "ajeno.pdf").string());
  EXPECT_EQ(readFile(r.Path), "de otro usuario");
  // The copy keeps the time at which it was made, which is later than the sending date, so only a
  // lower bound can be checked.
  EXPECT_GE(mtimeOf(r.Path), may);
  EXPECT_EQ(PurgeSent(may + std::chrono::hours(24), folder), 0);
  EXPECT_TRUE(fs::exists(r.Path));

  // Without a copy either, the step fails where it shows: the original is
  // sent, but its keep days are not what they should be.
  FileSystem nothing = no_time;
  // The rename still works, so the first call to Copy comes from stampSent. It fails there before
  // anything is removed, which leaves the original in the month folder with its old time.
  nothing.Copy = [](const std::string&, const std::string& to) {
    return fsutil::MakePathError("open", fsutil::FromUtf8(to), ENOSPC);
  };
  from = original("otro.pdf");
  ASSERT_FALSE(detail::setModTime(from, local(2022, 1, 1)));
  r = Finalize(Background(), from, false, may, folder, nothing);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.Text().find("no se pudo fijar la fecha de envío"), std::string::npos) << r.Err.Text();
  // The move had succeeded, so the path reported with the error is the new one and not where the
  // file came from.
  EXPECT_EQ(r.Path, (tmp.path / "Enviados" / "2024-05" / "otro.pdf").string());
  EXPECT_TRUE(fs::exists(r.Path));
}

// Rejection is decided before AfterSend is looked at. The second pass finds the first file still
// there and takes the number 2.
TEST_F(FinalizeTest, RejectedFilesAreSetAsideEvenWhenTheFolderDeletes) {
  folder.AfterSend = "delete";
  for (int i = 0; i < 2; ++i) {
    std::string from = original("rechazado.pdf");
    Finalized r = Finalize(Background(), from, true, may, folder);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Path, (tmp.path / "No enviados" / (i == 0 ? "rechazado.pdf" : "rechazado (2).pdf")).string());
    EXPECT_FALSE(fs::exists(from));
  }
}

TEST_F(FinalizeTest, DeletingOrAnOriginalAlreadyGoneLeavesNoPath) {
  folder.AfterSend = "delete";
  std::string from = original("sub/a.pdf");
  Finalized r = Finalize(Background(), from, false, may, folder);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Path, "");
  EXPECT_FALSE(fs::exists(from));
  // The delete action returns before any target folder is made.
  EXPECT_FALSE(fs::exists(tmp.path / "Enviados"));

  folder.AfterSend = "move";
  // This file was not written at all: a missing original counts as done, not as a failure.
  r = Finalize(Background(), tmp.Utf8("nunca.pdf"), false, may, folder);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Path, "");
}

TEST_F(FinalizeTest, AnOriginalThatCannotBeDeletedStaysAfterSixAttempts) {
  folder.AfterSend = "delete";
  std::string from = original("a.pdf");
  FileSystem f = quick();
  int attempts = 0;
  // One error object is returned each time, so that Is can find it again inside the wrapped
  // message.
  Error busy = NewError("remove a.pdf: the file is in use");
  f.Remove = [&](const std::string&) {
    ++attempts;
    return busy;
  };
  // The wait follows the sixth failure as well; without it the total would be 15 steps. Only a
  // minimum is checked, since sleeping may take longer.
  auto start = std::chrono::steady_clock::now();
  Finalized r = Finalize(Background(), from, false, may, folder, f);
  EXPECT_EQ(attempts, 6);
  // 1 + 2 + ... + 6 retry steps.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(21));
  EXPECT_EQ(r.Path, from);
  EXPECT_EQ(r.Err.Text(), "no se pudo borrar el original: remove a.pdf: the file is in use");
  EXPECT_TRUE(Is(r.Err, busy));
  EXPECT_TRUE(fs::exists(from));
}

TEST_F(FinalizeTest, MovingFallsBackToACopyAfterSixRenames) {
  struct Case {
    const char* name;
    bool copy_fails;
    bool remove_fails;
  };
  for (const Case& c : {Case{"copy works", false, false}, Case{"copy fails", true, false},
                        Case{"original cannot go", false, true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, because the last one leaves both the original and its copy
    // behind.
    testing::TempDir dir;
    folder.Path = dir.Utf8();
    writeFile(dir.path / "a.pdf", "datos");
    std::string from = dir.Utf8("a.pdf");
    std::string target = (dir.path / "Enviados" / "2024-05" / "a.pdf").string();
    FileSystem f = quick();
    int renames = 0;
    f.Rename = [&](const std::string&, const std::string&) {
      ++renames;
      return NewError("rename: access denied");
    };
    Error copy_err = NewError("open target: disk full");
    if (c.copy_fails) f.Copy = [&](const std::string&, const std::string&) { return copy_err; };
    Error remove_err = NewError("remove a.pdf: in use");
    if (c.remove_fails) f.Remove = [&](const std::string&) { return remove_err; };

    Finalized r = Finalize(Background(), from, false, may, folder, f);
    // Stays at six even when the copy works: setting the time succeeds then, so stampSent has no
    // need of its own rename.
    EXPECT_EQ(renames, 6);
    if (!c.copy_fails && !c.remove_fails) {
      ASSERT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(r.Path, target);
      EXPECT_EQ(readFile(target), "datos");
      EXPECT_FALSE(fs::exists(from));
      // The target was made by Copy and not renamed, so its permissions are those of a new file.
      auto mode = fsutil::Mode(target);
      ASSERT_TRUE(mode);
      EXPECT_EQ(*mode & 0777, 0644u);
      continue;
    }
    // Also holds when the copy exists but the original could not be removed: a move that ends in
    // an error reports the old place.
    EXPECT_EQ(r.Path, from);
    EXPECT_TRUE(fs::exists(from));
    const std::string dir_text = (dir.path / "Enviados" / "2024-05").string();
    if (c.copy_fails) {
      EXPECT_EQ(r.Err.Text(), "no se pudo mover a " + dir_text + ": open target: disk full");
      EXPECT_TRUE(Is(r.Err, copy_err));
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_TRUE(Is(r.Err, remove_err));
      EXPECT_EQ(readFile(target), "datos");  // the copy stays, and so does the original
    }
  }
}

TEST_F(FinalizeTest, AFolderThatCannotBeMadeLeavesTheOriginal) {
  std::string from = original("a.pdf");
  FileSystem f = quick();
  // The folder is made before a name is chosen or a move is tried, so a failure here leaves the
  // original untouched.
  f.MakeDirs = [](const std::string&) { return NewError("mkdir: read-only file system"); };
  Finalized r = Finalize(Background(), from, false, may, folder, f);
  EXPECT_EQ(r.Path, from);
  EXPECT_EQ(r.Err.Text(), "no se pudo crear " + (tmp.path / "Enviados" / "2024-05").string() +
                              ": mkdir: read-only file system");
}

TEST_F(FinalizeTest, RenamesAndCopiesNeverReplaceAFile) {
  std::string a = original("a.pdf", "nuevo");
  std::string b = original("b.pdf", "existente");
  Error e = detail::renameNoReplace(a, b);
  EXPECT_TRUE(Is(e, fsutil::ErrExist)) << e.Text();
  EXPECT_EQ(readFile(a), "nuevo");
  EXPECT_EQ(readFile(b), "existente");
  e = detail::copyNew(a, b);
  EXPECT_TRUE(Is(e, fsutil::ErrExist)) << e.Text();
  EXPECT_EQ(readFile(b), "existente");
  // A missing source is told at once: one rename tried, no wait for another,
  // no copy.
  FileSystem counted = RealFileSystem();
  int renames = 0, copies = 0;
  // The capture copies the real function before the assignment replaces it; calling counted.Rename
  // from inside would make the lambda call itself.
  counted.Rename = [&, real = counted.Rename](const std::string& from, const std::string& to) {
    ++renames;
    return real(from, to);
  };
  counted.Copy = [&, real = counted.Copy](const std::string& from, const std::string& to) {
    ++copies;
    return real(from, to);
  };
  // The early return needs both a not-found error and a missing source, since a missing target
  // folder can give the same error.
  e = move(Background(), tmp.Utf8("no-hay.pdf"), tmp.Utf8("c.pdf"), counted);
  EXPECT_TRUE(Is(e, fsutil::ErrNotExist)) << e.Text();
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(copies, 0);
}

TEST_F(FinalizeTest, UnusedNameGivesUpAfterNineThousandNineHundredNinetyNine) {
  writeFile(tmp.path / "x.pdf", "");
  EXPECT_EQ(unusedName(tmp.Utf8("x.pdf")), tmp.Utf8("x (2).pdf"));
  EXPECT_EQ(unusedName(tmp.Utf8("y.pdf")), tmp.Utf8("y.pdf"));
  for (int n = 2; n <= 9999; ++n) writeFile(tmp.path / ("x (" + std::to_string(n) + ").pdf"), "");
  // With the 9998 numbers used up, the taken path itself comes back. That is harmless to the
  // existing file only as long as renames and copies refuse to replace.
  EXPECT_EQ(unusedName(tmp.Utf8("x.pdf")), tmp.Utf8("x.pdf"));
  // A dangling link counts as taken.
  ASSERT_EQ(symlink("nowhere", tmp.Utf8("l.pdf").c_str()), 0);
  // The check looks at the link itself, not at its absent target.
  EXPECT_EQ(unusedName(tmp.Utf8("l.pdf")), tmp.Utf8("l (2).pdf"));
}

TEST_F(FinalizeTest, ANameAtTheLimitIsShortenedBeforeTheNumberKeepingTheExtension) {
  // 251 bytes of stem with a two-byte letter across the cut, then ".pdf":
  // 255 in all.
  std::string stem = std::string(246, 'a') + "\xc3\xa9" + "aaa";  // "é"
  // The number takes 4 bytes and ".pdf" another 4, leaving 247 for the stem. Byte 247 is the
  // second half of the "é", so the cut steps back to 246.
  const std::string name = stem + ".pdf";
  ASSERT_EQ(name.size(), kMaxNameBytes);
  const fs::path month = tmp.path / "Enviados" / "2024-05";
  fs::create_directories(month);
  writeFile(month / name, "anterior");

  Finalized f = Finalize(Background(), original(name, "nuevo"), false, may, folder, quick());
  ASSERT_FALSE(f.Err) << f.Err.Text();
  const std::string moved = fsutil::BaseName(f.Path).data();
  EXPECT_EQ(moved, std::string(246, 'a') + " (2).pdf");  // the "é" is not cut in half
  EXPECT_EQ(readFile(month / moved), "nuevo");
  EXPECT_FALSE(fs::exists(tmp.path / name));

  // An "extension" too long to keep is cut like the rest of the name.
  const std::string dotted = "x." + std::string(253, 'b');
  // The 254 bytes from the dot on exceed half the limit of 255, so the whole name is treated as
  // stem. With no extension to keep, 255 - 4 leaves 251 bytes: "x." and 249 letters.
  writeFile(month / dotted, "");
  std::string next = std::string(fsutil::BaseName(unusedName((month / dotted).string())));
  EXPECT_EQ(next, "x." + std::string(249, 'b') + " (2)");
}

TEST_F(FinalizeTest, PurgeRemovesWhatIsOlderThanTheKeepDaysAndEmptiedMonths) {
  SysTime now = local(2024, 7, 1);
  // Sets an age counted back from now, in days of 24 hours, the same measure the purge uses. A
  // failed ASSERT leaves only this lambda, not the test.
  auto put = [&](const std::string& rel, int days_old) {
    writeFile(tmp.path / "Enviados" / rel, rel);
    ASSERT_FALSE(
        detail::setModTime((tmp.path / "Enviados" / rel).string(), now - std::chrono::hours(24) * days_old));
  };
  put("2024-05/viejo.pdf", 31);
  put("2024-05/otro.pdf", 45);
  put("2024-06/reciente.pdf", 29);
  put("2024-06/viejo.pdf", 31);
  put("suelto.pdf", 40);             // directly in Enviados
  put("2024-04/a/b/hondo.pdf", 60);  // deeper empty folders stay
  // Links are neither followed nor deleted.
  testing::TempDir outside;
  writeFile(outside.path / "ajeno.pdf", "ajeno");
  // Old enough to be purged, so it would disappear if either link below were followed.
  ASSERT_FALSE(detail::setModTime(outside.Utf8("ajeno.pdf"), now - std::chrono::hours(24 * 90)));
  ASSERT_EQ(symlink(outside.Utf8().c_str(), (tmp.path / "Enviados" / "enlace").c_str()), 0);
  ASSERT_EQ(symlink(outside.Utf8("ajeno.pdf").c_str(), (tmp.path / "Enviados" / "2024-06" / "l.pdf").c_str()),
            0);

  Folder negative = folder;
  negative.KeepDays = -1;
  EXPECT_EQ(PurgeSent(now, negative), 0);

  // The five are those aged 31, 45, 31, 40 and 60 days; the one of 29 days stays.
  EXPECT_EQ(PurgeSent(now, folder), 5);
  EXPECT_FALSE(fs::exists(tmp.path / "Enviados" / "2024-05"));
  EXPECT_TRUE(fs::exists(tmp.path / "Enviados" / "2024-06" / "reciente.pdf"));
  EXPECT_FALSE(fs::exists(tmp.path / "Enviados" / "2024-06" / "viejo.pdf"));
  EXPECT_FALSE(fs::exists(tmp.path / "Enviados" / "suelto.pdf"));
  // Only folders directly inside "Enviados" are tried for removal, and "2024-04" still holds "a",
  // so removing it fails quietly.
  EXPECT_TRUE(fs::exists(tmp.path / "Enviados" / "2024-04" / "a" / "b"));
  EXPECT_TRUE(fs::is_symlink(tmp.path / "Enviados" / "2024-06" / "l.pdf"));
  EXPECT_EQ(readFile(outside.path / "ajeno.pdf"), "ajeno");

  Folder zero = folder;
  // Zero keep days put the limit at now itself, so the remaining regular file goes. The link
  // beside it still does not count.
  zero.KeepDays = 0;
  EXPECT_EQ(PurgeSent(now, zero), 1);
  EXPECT_FALSE(fs::exists(tmp.path / "Enviados" / "2024-06" / "reciente.pdf"));
}

TEST_F(FinalizeTest, PurgeDoesNotFollowALinkedSentFolder) {
  testing::TempDir outside;
  writeFile(outside.path / "2024-01" / "ajeno.pdf", "ajeno");
  // Years past the limit, so only the check on "Enviados" itself can keep this file.
  ASSERT_FALSE(detail::setModTime(outside.Utf8("2024-01/ajeno.pdf"), local(2020, 1, 1)));
  ASSERT_EQ(symlink(outside.Utf8().c_str(), (tmp.path / "Enviados").c_str()), 0);
  EXPECT_EQ(PurgeSent(local(2024, 7, 1), folder), 0);
  EXPECT_TRUE(fs::exists(outside.path / "2024-01" / "ajeno.pdf"));
  // A missing "Enviados" deletes nothing.
  fs::remove(tmp.path / "Enviados");
  // The removal above took the link and not its target, so here the purge finds no folder and
  // returns early.
  EXPECT_EQ(PurgeSent(local(2024, 7, 1), folder), 0);
}

}  // namespace
}  // namespace tarnel::watch
