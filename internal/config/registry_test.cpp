#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/config/config.hpp"
#include "internal/config/testutil_test.hpp"

namespace tarnel::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteAll;

std::string text(const fs::path& p) {
  return p.string();
}

// Runs the test body from inside another folder, then goes back.
class InFolder {
 public:
  explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link (/tmp on some systems).
    root_ = fs::canonical(tmp_.path);
    fs::create_directories(root_ / "In");
    fs::create_directories(root_ / "Out");
  }
  std::shared_ptr<File> load() { return Load(root_ / "cfg").value(); }

  TempDir tmp_;
  fs::path root_;
};

TEST_F(Registry, CanonicalForms) {
  std::string in = text(root_ / "In");
  if (std::error_code ec; fs::create_directory_symlink(root_ / "In", root_ / "link", ec), ec)
    GTEST_SKIP() << "no link can be made here: " << ec.message();
  InFolder here(root_);
  struct Case {
    std::string given, want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {in, in},
      {"  " + in + "  ", in},
      {in + "/", in},
      {in + "//", in},
      {text(root_) + "//In/./", in},
      {text(root_) + "/Out/../In", in},
      {"In", in},                  // relative to the current folder
      {"./In/", in},               //
      {text(root_ / "link"), in},  // a link stands for its target
      {text(root_) + "/missing//x/../y/", text(root_) + "/missing/y"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canonical(c.given), c.want) << "given " << c.given;
}

TEST_F(Registry, SamePathIgnoresCaseBySimpleFolding) {
  std::string in = text(root_ / "In");
  EXPECT_TRUE(SamePath(in, text(root_) + "/in/"));
  EXPECT_TRUE(SamePath(in, text(root_) + "/IN"));
  // Paths that do not exist are compared in their absolute, cleaned form.
  EXPECT_TRUE(SamePath("/nowhere/Año/ÉTÉ/", "/NOWHERE/año/été"));
  EXPECT_TRUE(SamePath("/nowhere/ΣΟΦΙΑ", "/nowhere/σοφια"));
  EXPECT_FALSE(SamePath("/nowhere/a", "/nowhere/b"));
  EXPECT_FALSE(SamePath("/nowhere/a", "/nowhere/a/b"));
  // Simple folding maps one character to one: "ß" is not "ss".
  EXPECT_FALSE(SamePath("/nowhere/straße", "/nowhere/strasse"));
  EXPECT_FALSE(SamePath("", ""));
  EXPECT_FALSE(SamePath(" ", in));
  EXPECT_FALSE(SamePath(in, ""));
}

TEST_F(Registry, AllowingOneFolderUnderManyFormsKeepsOneEntry) {
  auto f = load();
  std::string in = text(root_ / "In");
  if (std::error_code ec; fs::create_directory_symlink(root_ / "In", root_ / "junction", ec), ec)
    GTEST_SKIP() << "no link can be made here: " << ec.message();
  InFolder here(root_);
  f->AllowFolder({.Kind = "watch", .UUID = "u1", .Path = "In/", .KeepDays = 10});
  f->AllowFolder({.Kind = "watch", .Path = text(root_) + "/IN"});  // empty uuid keeps the stored one
  f->AllowFolder({.Kind = "watch", .Path = text(root_ / "junction"), .AllowDelete = true});
  auto list = f->FolderList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (LocalFolder{.Kind = "watch", .UUID = "u1", .Path = in, .AllowDelete = true}));
  // Allowing again without keep days removed the stored value.
  EXPECT_EQ(list[0].Keep(), 30);

  f->AllowFolder({.Kind = "watch", .UUID = "u2", .Path = in + "/", .KeepDays = 0});
  EXPECT_EQ(f->FolderList()[0].UUID, "u2");
  EXPECT_EQ(f->FolderList()[0].Keep(), 0);

  // The other kind at the same path is an entry of its own.
  f->AllowFolder({.Kind = "output", .Path = in});
  EXPECT_EQ(f->FolderList().size(), 2u);
  // A blank path adds nothing.
  f->AllowFolder({.Kind = "watch", .Path = "  "});
  EXPECT_EQ(f->FolderList().size(), 2u);
}

TEST_F(Registry, LookupsAndRemovals) {
  auto f = load();
  std::string in = text(root_ / "In");
  f->AllowFolder({.Kind = "watch", .UUID = "u1", .Path = in});
  f->AllowFolder({.Kind = "watch", .Path = text(root_ / "Out")});
  f->AllowFolder({.Kind = "output", .UUID = "u1", .Path = in});

  EXPECT_EQ(f->AllowedFolder("watch", in + "/")->UUID, "u1");
  EXPECT_FALSE(f->AllowedFolder("watch", "").has_value());
  EXPECT_FALSE(f->AllowedFolder("watch", text(root_ / "other")).has_value());
  EXPECT_EQ(f->FolderByUUID("output", "u1")->Kind, "output");
  EXPECT_FALSE(f->FolderByUUID("watch", "").has_value());
  EXPECT_FALSE(f->FolderByUUID("watch", "U1").has_value());  // uuids compare exactly

  // An empty uuid removes nothing, not even the entry without one.
  f->ForgetFolder("watch", "");
  EXPECT_EQ(f->FolderList().size(), 3u);
  f->ForgetFolder("watch", "u1");
  EXPECT_FALSE(f->AllowedFolder("watch", in).has_value());
  EXPECT_TRUE(f->AllowedFolder("output", in).has_value());

  f->ForgetFolderPath("watch", " ");
  EXPECT_EQ(f->FolderList().size(), 2u);
  f->ForgetFolderPath("watch", text(root_) + "/OUT/");
  ASSERT_EQ(f->FolderList().size(), 1u);
  EXPECT_EQ(f->FolderList()[0].Kind, "output");
}

TEST_F(Registry, KeepDaysZeroAndAbsentSurviveTheFile) {
  auto f = load();
  f->AllowFolder({.Kind = "watch", .Path = text(root_ / "In"), .KeepDays = 0});
  f->AllowFolder({.Kind = "output", .Path = text(root_ / "Out")});
  ASSERT_FALSE(f->Save());
  std::string file = testing::ReadAll(root_ / "cfg" / "config.json");
  EXPECT_NE(file.find("\"keep_days\": 0"), std::string::npos);
  auto back = load()->FolderList();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].KeepDays, std::optional<int64_t>(0));
  EXPECT_EQ(back[0].Keep(), 0);
  EXPECT_EQ(back[1].KeepDays, std::nullopt);
  EXPECT_EQ(back[1].Keep(), 30);
}

// The registered directory's identity survives the file, and a later
// registration of the same path that brings none (a uuid learnt from the
// Tarnel, an adoption) does not drop it; one that brings another replaces it.
TEST_F(Registry, TheRegisteredIdentityIsKeptUntilAnotherIsGiven) {
  auto f = load();
  f->AllowFolder({.Kind = "watch", .Path = text(root_ / "In"), .Identity = "2049:77"});
  f->AllowFolder({.Kind = "watch", .UUID = "f-1", .Path = text(root_ / "In")});
  ASSERT_FALSE(f->Save());
  auto back = load()->AllowedFolder("watch", text(root_ / "In"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UUID, "f-1");
  EXPECT_EQ(back->Identity, "2049:77");

  f->AllowFolder({.Kind = "watch", .Path = text(root_ / "In"), .Identity = "2049:78"});
  EXPECT_EQ(f->AllowedFolder("watch", text(root_ / "In"))->Identity, "2049:78");
  EXPECT_EQ(f->AllowedFolder("watch", text(root_ / "In"))->UUID, "f-1");
}

TEST_F(Registry, TakeFoldersFromDisk) {
  File unsaved;
  EXPECT_FALSE(unsaved.TakeFoldersFromDisk());

  auto mine = load();
  EXPECT_FALSE(mine->TakeFoldersFromDisk());  // no file yet
  std::string in = text(root_ / "In");
  std::string out = text(root_ / "Out");
  mine->AllowFolder({.Kind = "watch", .UUID = "mine", .Path = in, .KeepDays = 5});
  mine->AllowFolder({.Kind = "watch", .UUID = "gone", .Path = text(root_ / "gone")});
  ASSERT_FALSE(mine->Save());

  // Another process rewrites the file: our entry with other flags, one entry
  // removed, one added under another form of its path.
  FileData d = load()->Data();
  d.Folders = {{.Kind = "watch", .UUID = "theirs", .Path = in + "/", .AllowDelete = true},
               {.Kind = "watch", .UUID = "new", .Path = out + "/", .KeepDays = 0}};
  WriteAll(root_ / "cfg" / "config.json", EncodeFile(d));

  EXPECT_TRUE(mine->TakeFoldersFromDisk());
  auto list = mine->FolderList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (LocalFolder{.Kind = "watch", .UUID = "mine", .Path = in, .KeepDays = 5}));
  EXPECT_EQ(list[1].UUID, "gone");
  EXPECT_EQ(list[2], (LocalFolder{.Kind = "watch", .UUID = "new", .Path = out, .KeepDays = 0}));
  EXPECT_FALSE(mine->TakeFoldersFromDisk());  // nothing new the second time

  // A broken file, or one whose folders have the wrong form, changes nothing.
  WriteAll(root_ / "cfg" / "config.json", "{\"folders\": [");
  EXPECT_FALSE(mine->TakeFoldersFromDisk());
  WriteAll(root_ / "cfg" / "config.json", "{\"folders\": {\"kind\": \"watch\"}, \"version\": \"x\"}");
  EXPECT_FALSE(mine->TakeFoldersFromDisk());
  EXPECT_EQ(mine->FolderList(), list);
  // Only the folders are read: a wrong type elsewhere does not matter.
  WriteAll(root_ / "cfg" / "config.json",
           "{\"version\": \"x\", \"FOLDERS\": [{\"kind\": \"output\", \"path\": " +
               nlohmann::json(out).dump() + "}]}");
  EXPECT_TRUE(mine->TakeFoldersFromDisk());
  EXPECT_EQ(mine->FolderList().size(), 4u);
}

TEST_F(Registry, AFolderTakenFromDiskAndForgottenStaysForgottenAfterSave) {
  auto mine = load();
  ASSERT_FALSE(mine->Save());
  std::string in = text(root_ / "In");
  FileData d = load()->Data();
  d.Folders = {{.Kind = "watch", .UUID = "u1", .Path = in}};
  WriteAll(root_ / "cfg" / "config.json", EncodeFile(d));

  ASSERT_TRUE(mine->TakeFoldersFromDisk());
  mine->ForgetFolder("watch", "u1");
  ASSERT_FALSE(mine->Save());
  EXPECT_TRUE(load()->FolderList().empty());
}

TEST_F(Registry, SaveMergeMatchesAnotherProcesssEntryBySamePath) {
  auto mine = load();
  std::string in = text(root_ / "In");
  mine->AllowFolder({.Kind = "watch", .Path = in});

  auto theirs = load();
  theirs->AllowFolder({.Kind = "watch", .Path = in});
  ASSERT_FALSE(theirs->Save());
  // Their file names the same folder in another form.
  FileData d = load()->Data();
  d.Folders[0].Path = text(root_) + "/IN/";
  WriteAll(root_ / "cfg" / "config.json", EncodeFile(d));

  ASSERT_FALSE(mine->Save());
  EXPECT_EQ(load()->FolderList().size(), 1u);
}

TEST_F(Registry, AdoptionRunsOncePerAccountForExistingFoldersOnly) {
  auto f = load();
  // Accounts read from a file without the mark are not adopted yet.
  FileData d = f->Data();
  d.Accounts = {{.ID = "t|a", .Tarnel = "t", .Tenant = "a", .Active = true},
                {.ID = "t|b", .Tarnel = "t", .Tenant = "b"}};
  fs::create_directories(root_ / "cfg");
  WriteAll(root_ / "cfg" / "config.json", EncodeFile(d));
  WriteAll(root_ / "file.txt", "x");
  f = load();
  std::string in = text(root_ / "In");
  std::string out = text(root_ / "Out");
  f->AllowFolder({.Kind = "output", .UUID = "held", .Path = out, .AllowDelete = true});

  EXPECT_TRUE(f->AdoptsFolders("t|a"));
  EXPECT_FALSE(f->AdoptsFolders("t|nobody"));
  EXPECT_TRUE(f->AnyAdoptsFolders());
  EXPECT_TRUE(f->AdoptFolders("t|nobody", {{.Kind = "watch", .Path = in}}).empty());

  std::vector<LocalFolder> published = {
      {.Kind = "watch", .UUID = "w1", .Path = in, .AllowDelete = true, .KeepDays = 90},
      {.Kind = "watch", .UUID = "w2", .Path = text(root_ / "missing")},
      {.Kind = "watch", .UUID = "w3", .Path = text(root_ / "file.txt")},
      {.Kind = "watch", .UUID = "w4", .Path = ""},
      {.Kind = "output", .UUID = "o1", .Path = out + "/"},  // already held
      {.Kind = "output", .UUID = "o2", .Path = in},
  };
  auto added = f->AdoptFolders("t|a", published);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], (LocalFolder{.Kind = "watch", .UUID = "w1", .Path = in, .KeepDays = 90}));
  EXPECT_EQ(added[1], (LocalFolder{.Kind = "output", .UUID = "o2", .Path = in}));
  auto list = f->FolderList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[1].AllowDelete);  // never allowed to delete, whatever the Tarnel asks
  EXPECT_EQ(list[0].UUID, "held");
  EXPECT_TRUE(list[0].AllowDelete);

  EXPECT_FALSE(f->AdoptsFolders("t|a"));
  EXPECT_TRUE(f->AdoptFolders("t|a", {{.Kind = "watch", .Path = out}}).empty());

  // Nothing qualifies: the account is marked all the same, and it lasts.
  EXPECT_TRUE(f->AdoptFolders("t|b", {{.Kind = "watch", .Path = text(root_ / "missing")}}).empty());
  EXPECT_FALSE(f->AnyAdoptsFolders());
  ASSERT_FALSE(f->Save());
  EXPECT_FALSE(load()->AnyAdoptsFolders());
}

}  // namespace
}  // namespace tarnel::config
