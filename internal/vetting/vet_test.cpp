/*
 * Checks the vetting functions against a real config.json in a temporary directory. The fixture
 * saves a paired account and keeps the loaded File in file_; a test fills the registry, publishes
 * an api::Config and compares the cut lists, the notices and the captured log. What should have
 * reached the disk is checked by loading the file afresh, and what another process or an older
 * file would have left there is written behind file_'s back. The last two tests also point the
 * home variables at a test folder and put them back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/base/fsutil.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/vetting/vetting.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::vetting {
namespace {

namespace fs = std::filesystem;
using config::LocalFolder;

// The arguments are the fields that vetting reads or rewrites; the fixed values, such as 7 settle
// seconds, let a test see that the rest passes through untouched.
api::Folder watched(std::string uuid, std::string name, std::string path, std::string after, int64_t keep) {
  api::Folder f;
  f.UUID = std::move(uuid);
  f.Name = std::move(name);
  f.Path = std::move(path);
  f.Channel = "ch-1";
  f.Recursive = true;
  f.AfterSend = std::move(after);
  f.KeepDays = keep;
  f.SettleSeconds = 7;
  f.IsActive = true;
  return f;
}

api::OutputFolder output(std::string uuid, std::string name, std::string path) {
  api::OutputFolder f;
  f.UUID = std::move(uuid);
  f.Name = std::move(name);
  f.Path = std::move(path);
  f.Pattern = "{name}";
  f.OnExists = "rename";
  f.IsActive = true;
  return f;
}

// The temporary stream closes at the end of the statement, so the data is written out before the
// caller loads the file.
void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

class Vetting : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved once here, so that the paths built from root_ do
    // not contain them.
    root_ = fs::canonical(::tarnel::testing::MakeTempDir("tarnel-vetting"));
    // Names that tests publish but that are missing here, such as Lejos, Nada and Fuera, have no
    // directory on disk.
    for (const char* d : {"Facturas", "Borrar", "Mover", "Salida", "Ajena"})
      fs::create_directories(root_ / d);
    file_ = load();
    file_->Upsert({.Tarnel = "https://t.example", .Tenant = "acme"});  // paired here: nothing to adopt
    // An Error is false on success. This save creates the config.json that load() reads and that
    // some tests rewrite.
    ASSERT_FALSE(file_->Save());
  }
  void TearDown() override {
    // The language is shared by the whole process and one test switches it to English, so it is
    // set back for the next test.
    notice::SetLanguage("es");
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Gives a new File read from disk, independent of file_, so it shows what was saved and not what
  // is merely in memory.
  std::shared_ptr<config::File> load() { return config::Load(root_ / "cfg").value(); }
  std::string at(const char* name) const { return fsutil::ToUtf8(root_ / name); }
  fs::path configPath() const { return root_ / "cfg" / "config.json"; }
  std::vector<std::string> texts(const std::vector<notice::Notice>& n) const {
    return notice::Texts(n).value_or(std::vector<std::string>{});
  }

  // Has to name the account saved in SetUp: the host and the tenant, joined by a bar.
  const std::string account_ = "t.example|acme";
  fs::path root_;
  std::shared_ptr<config::File> file_;
  // Declared before log_, which is built from it: members are initialised in the order of
  // declaration. At Debug level an empty sink means that nothing was logged at all.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{{sink_}, Level::Debug};
};

TEST_F(Vetting, OnlyRegisteredFoldersStayWithTheRegistrysPathAndKeepDays) {
  // Has no KeepDays, unlike the next entry with an explicit 0; the two must come out as 30 and 0.
  file_->AllowFolder({.Kind = "watch", .UUID = "w1", .Path = at("Facturas")});
  file_->AllowFolder(
      {.Kind = "watch", .UUID = "w2", .Path = at("Borrar"), .AllowDelete = true, .KeepDays = 0});
  file_->AllowFolder({.Kind = "watch", .UUID = "w3", .Path = at("Mover"), .KeepDays = 12});
  file_->AllowFolder({.Kind = "output", .UUID = "o1", .Path = at("Salida")});
  file_->AllowFolder(
      {.Kind = "output", .UUID = "o2", .Path = at("Ajena")});  // an output, not a watched folder

  api::Config cfg;
  cfg.ConfigVersion = "7";
  // All four publish 90 keep days, so a 90 in the result would mean that the registry's value was
  // not applied.
  cfg.WatchedFolders = {
      watched("w1", "Facturas", fsutil::ToUtf8(root_ / "FACTURAS") + "/", "move",
              90),  // case and trailing separator
      watched("w2", "Borrar", at("Borrar"), "delete", 90),
      watched("w3", "Mover", at("Mover"), "delete", 90),
      watched("w4", "Ajena", at("Ajena"), "move", 90),
  };
  // The doubled slash and the lower-case name must still match the registered Salida.
  cfg.Outputs = {output("o1", "Salida", fsutil::ToUtf8(root_) + "//salida"),
                 output("o9", "Fuera", at("Fuera"))};

  std::vector<notice::Notice> notices = vetConfig(*file_, &cfg, account_, log_);

  // Of the four published, w4 is cut: Ajena is registered, but as an output, and the kind is part
  // of the match.
  ASSERT_EQ(cfg.WatchedFolders.size(), 3u);
  const api::Folder& f = cfg.WatchedFolders[0];
  EXPECT_EQ(f.Path, at("Facturas"));
  EXPECT_EQ(f.KeepDays, 30);  // the registry holds no keep days
  EXPECT_EQ(f.AfterSend, "move");
  EXPECT_EQ(f.Channel, "ch-1");  // everything else passes unchanged
  EXPECT_TRUE(f.Recursive);
  EXPECT_EQ(f.SettleSeconds, 7);
  EXPECT_EQ(cfg.WatchedFolders[1].AfterSend, "delete");
  EXPECT_EQ(cfg.WatchedFolders[1].KeepDays, 0);
  // Published as "delete" like Borrar, but its entry does not allow deleting, so it stays in the
  // list as a move.
  EXPECT_EQ(cfg.WatchedFolders[2].AfterSend, "move");
  EXPECT_EQ(cfg.WatchedFolders[2].KeepDays, 12);
  ASSERT_EQ(cfg.Outputs.size(), 1u);
  EXPECT_EQ(cfg.Outputs[0].Path, at("Salida"));
  EXPECT_EQ(cfg.Outputs[0].Pattern, "{name}");
  EXPECT_EQ(cfg.ConfigVersion, "7");

  // Notices follow the published order, watched folders first: w3 loses its deletion, w4 is
  // refused, then the output o9.
  EXPECT_EQ(notices, (std::vector<notice::Notice>{
                         notice::New(notice::FolderDeleteNotAllowed, {"name", "Mover"}),
                         notice::New(notice::FolderNotRegistered, {"name", "Ajena", "path", at("Ajena")}),
                         notice::New(notice::OutputNotRegistered, {"name", "Fuera", "path", at("Fuera")}),
                     }));
  EXPECT_EQ(texts(notices)[1], "El Tarnel pide vigilar «Ajena» en " + at("Ajena") +
                                   ", una carpeta que no se registró desde este equipo: no se vigila. Si es "
                                   "tuya, dala de alta aquí, en Carpetas.");
  // The text is made when it is asked for, so the same notices now read in English without a
  // second vetting.
  notice::SetLanguage("en");
  EXPECT_EQ(texts(notices)[1], "The Tarnel is asking to watch “Ajena” at " + at("Ajena") +
                                   ", a folder that was not registered from this computer: it is not being "
                                   "watched. If it is yours, add it here, under Folders.");
  EXPECT_EQ(texts(notices)[2], "The Tarnel is asking to write into “Fuera” (" + at("Fuera") +
                                   "), a folder that was not registered from this computer: nothing is "
                                   "written there.");

  std::string logged = sink_->Text();
  // The path goes through LogValueText to be compared in the form in which the log writes values.
  EXPECT_NE(
      logged.find("level=WARN msg=\"config refused: this computer never registered that watched folder\" "
                  "folder=Ajena path=" +
                  LogValueText(at("Ajena"))),
      std::string::npos)
      << logged;
  EXPECT_NE(logged.find("msg=\"config refused: deleting the originals was not allowed on this computer\" "
                        "folder=Mover"),
            std::string::npos);
  EXPECT_NE(
      logged.find("msg=\"config refused: this computer never registered that output folder\" folder=Fuera"),
      std::string::npos);
}

TEST_F(Vetting, AFolderAnotherProcessRegisteredIsFoundByRereadingTheFile) {
  // The folders command of another process registers one folder after this
  // agent loaded config.json.
  config::FileData d = load()->Data();
  // Only the file on disk gets this entry; file_ was loaded earlier and does not know it yet.
  d.Folders.push_back({.Kind = "watch", .UUID = "w1", .Path = at("Facturas"), .KeepDays = 3});
  writeAll(configPath(), config::EncodeFile(d));

  api::Config cfg;
  // Nada misses, triggers the re-read and misses again; facturas is then found in memory; Tampoco
  // misses without another read.
  cfg.WatchedFolders = {watched("w9", "Nada", at("Nada"), "move", 1),  // the first miss reads the file
                        watched("w1", "Facturas", at("facturas"), "move", 90),
                        watched("w8", "Tampoco", at("Tampoco"), "move", 1)};
  std::vector<notice::Notice> notices = vetConfig(*file_, &cfg, account_, log_);

  ASSERT_EQ(cfg.WatchedFolders.size(), 1u);
  EXPECT_EQ(cfg.WatchedFolders[0].Path, at("Facturas"));
  // The 3 comes from the entry written to disk, not from the published 90.
  EXPECT_EQ(cfg.WatchedFolders[0].KeepDays, 3);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Args.at("name"), "Nada");
  EXPECT_EQ(notices[1].Args.at("name"), "Tampoco");
  // What the re-read brought in stays in file_ after the vetting, so later lookups find it
  // directly.
  EXPECT_TRUE(file_->AllowedFolder("watch", at("Facturas")).has_value());
}

TEST_F(Vetting, TheTarnelsUuidIsCopiedIntoTheRegistryAndSaved) {
  // The three entries cover a missing uuid that gets filled, an old one that is replaced, and one
  // that an empty published uuid must leave alone.
  file_->AllowFolder({.Kind = "watch", .Path = at("Facturas"), .AllowDelete = true, .KeepDays = 5});
  file_->AllowFolder({.Kind = "output", .UUID = "old", .Path = at("Salida")});
  file_->AllowFolder({.Kind = "output", .UUID = "kept", .Path = at("Ajena")});
  // Saved beforehand, so that the new uuids can be on disk later only if the vetting itself saved
  // them.
  ASSERT_FALSE(file_->Save());

  api::Config cfg;
  cfg.WatchedFolders = {watched("w1", "Facturas", at("Facturas"), "move", 90)};
  cfg.Outputs = {output("o1", "Salida", at("Salida")), output("", "Ajena", at("Ajena"))};
  EXPECT_TRUE(vetConfig(*file_, &cfg, account_, log_).empty());

  // The same list is expected in memory and in a fresh load. The first entry keeps its right to
  // delete and its 5 days, although 90 were published.
  for (const auto& f : {file_, load()}) {
    EXPECT_EQ(f->FolderList(),
              (std::vector<LocalFolder>{
                  {.Kind = "watch", .UUID = "w1", .Path = at("Facturas"), .AllowDelete = true, .KeepDays = 5},
                  {.Kind = "output", .UUID = "o1", .Path = at("Salida")},
                  {.Kind = "output", .UUID = "kept", .Path = at("Ajena")},  // an empty uuid changes nothing
              }));
  }
}

TEST_F(Vetting, AnAccountFromAnOlderFileAdoptsItsFoldersOnce) {
  config::FileData d = load()->Data();
  (*d.Accounts)[0].FoldersAdopted = false;
  writeAll(configPath(), config::EncodeFile(d));
  // file_ must be loaded again, since the copy in memory still has the account marked as adopted.
  file_ = load();

  api::Config cfg;
  // Facturas exists and asks for deletion; Lejos has no directory and is expected to be left out
  // of the adoption.
  cfg.WatchedFolders = {watched("w1", "Facturas", at("Facturas"), "delete", 90),
                        watched("w2", "Lejos", at("Lejos"), "move", 1)};
  cfg.Outputs = {output("o1", "Salida", at("Salida"))};
  std::vector<notice::Notice> notices = vetConfig(*file_, &cfg, account_, log_);

  // Adopted, but never allowed to delete: the deletion becomes a move.
  ASSERT_EQ(cfg.WatchedFolders.size(), 1u);
  EXPECT_EQ(cfg.WatchedFolders[0].AfterSend, "move");
  // Here the published 90 does stay, because adoption copied it into the new registry entry.
  EXPECT_EQ(cfg.WatchedFolders[0].KeepDays, 90);
  EXPECT_EQ(cfg.Outputs.size(), 1u);
  // Lejos was offered for adoption but not added, so the lookup that follows refuses it like an
  // unregistered folder.
  EXPECT_EQ(notices, (std::vector<notice::Notice>{
                         notice::New(notice::FolderDeleteNotAllowed, {"name", "Facturas"}),
                         notice::New(notice::FolderNotRegistered, {"name", "Lejos", "path", at("Lejos")}),
                     }));
  EXPECT_NE(sink_->Text().find("msg=\"folder adopted into this computer's registry\" kind=watch path=" +
                               LogValueText(at("Facturas"))),
            std::string::npos);

  // The fresh load shows that the mark was saved too: two of the three published folders were
  // added, and the account no longer adopts.
  auto back = load();
  EXPECT_FALSE(back->AdoptsFolders(account_));
  EXPECT_EQ(back->FolderList().size(), 2u);
  EXPECT_FALSE(back->FolderList()[0].AllowDelete);

  // A folder published later is not adopted: the adoption has run.
  cfg.WatchedFolders = {watched("w5", "Borrar", at("Borrar"), "move", 1)};
  // Borrar exists on disk, so it is refused for not being registered and not for being absent.
  EXPECT_EQ(vetConfig(*file_, &cfg, account_, log_).size(), 1u);
  EXPECT_TRUE(cfg.WatchedFolders.empty());
}

TEST_F(Vetting, NoConfigurationNoNotices) {
  EXPECT_TRUE(vetConfig(*file_, nullptr, account_, log_).empty());
  // The null check comes before the adoption and the lookups, so not even a log line is written.
  EXPECT_EQ(sink_->Text(), "");
}

TEST_F(Vetting, RegistryWritersSaveAndOnlyLogAFailedSave) {
  // The trailing slash is dropped when the entry is stored, as the next check shows.
  allowFolder(*file_, {.Kind = "output", .Path = at("Salida") + "/"}, log_);
  EXPECT_EQ(load()->FolderList(), (std::vector<LocalFolder>{{.Kind = "output", .Path = at("Salida")}}));
  // Same kind and path, so this updates the entry's uuid and does not add a second one.
  allowFolder(*file_, {.Kind = "output", .UUID = "o1", .Path = at("Salida")}, log_);
  // An empty uuid removes nothing: the list still holds one entry until "o1" is named.
  forgetFolder(*file_, "output", "", log_);
  EXPECT_EQ(load()->FolderList().size(), 1u);
  forgetFolder(*file_, "output", "o1", log_);
  EXPECT_TRUE(load()->FolderList().empty());
  // No warning so far, so the one looked for below can only come from the File without a path.
  EXPECT_EQ(sink_->Text(), "");

  config::File unsaved;  // a file without a path cannot be saved
  allowFolder(unsaved, {.Kind = "watch", .Path = at("Facturas")}, log_);
  // The failed save does not undo the change: the entry remains in memory.
  EXPECT_EQ(unsaved.FolderList().size(), 1u);
  EXPECT_NE(sink_->Text().find("level=WARN msg=\"the folder registry could not be saved\" error="),
            std::string::npos)
      << sink_->Text();
}

// A profile named outside the system's code page (C:\\Users\\José Łukasz).
TEST_F(Vetting, AHomeFolderOfAnyNameIsRefused) {
  const fs::path home = root_ / fsutil::FromUtf8("José Łukasz");
  fs::create_directories(home / "Escaneos");
  std::vector<std::pair<std::string, std::string>> saved;
  // Both variables are set, so that the test does not depend on which one a system takes the home
  // folder from.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    saved.emplace_back(var, sysenv::Getenv(var));
    setenv(var, fsutil::ToUtf8(home).c_str(), 1);
  }
  // Both checks run before the variables are restored, and the assertions wait until after, since
  // a failed ASSERT leaves the test at once.
  Error at_home = CheckFolder(fsutil::ToUtf8(home), {});
  Error inside = CheckFolder(fsutil::ToUtf8(home / "Escaneos"), {});
  for (const auto& [var, value] : saved) {
    if (value.empty())
      unsetenv(var.c_str());
    else
      setenv(var.c_str(), value.c_str(), 1);
  }
  ASSERT_TRUE(at_home);
  EXPECT_NE(at_home.Text().find("José Łukasz is your home folder"), std::string::npos) << at_home.Text();
  // Refusing the home folder does not extend to what lies inside it.
  EXPECT_FALSE(inside) << inside.Text();
}

TEST_F(Vetting, RootsHomeAndTheProgramsOwnFoldersAreRefused) {
  // Only the spool is created; the updates folder counts among the program's own folders even
  // though it does not exist.
  fs::create_directories(root_ / "cfg" / "spool");
  fs::create_directories(root_ / "home" / "Escaneos");
  std::string saved_home = sysenv::Getenv("HOME");
  setenv("HOME", at("home").c_str(), 1);
  std::vector<fs::path> own = OwnFolders(*file_);
  ASSERT_EQ(own.size(), 3u);

  // The cases pair each refusal with a near neighbour that is allowed: Escaneos inside home or
  // beside the spool passes, while home itself and a path inside the spool do not. The last one
  // reaches cfg by way of "..", so the path has to be resolved before it is compared.
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"/", true},
      {at("home"), true},
      {at("HOME") + "/", true},  // case and a trailing separator do not get round it
      {at("home") + "/Escaneos", false},
      {at("cfg"), true},
      {at("cfg") + "/spool", true},
      {at("cfg") + "/spool/trabajo", true},
      {at("cfg") + "/Escaneos", false},  // the person's own folder, beside the program's
      {fsutil::ToUtf8(root_), true},     // holds the config folder
      {at("Facturas"), false},
      {at("Facturas") + "/../cfg", true},
  };
  for (const Case& c : cases) {
    Error e = CheckFolder(c.path, own);
    EXPECT_EQ(bool(e), c.refused) << c.path << ": " << (e ? e.Text() : "");
  }

  // A folder of the registry that now is refused is cut from the published
  // configuration, with a notice, like an unregistered one.
  file_->AllowFolder({.Kind = "watch", .UUID = "w1", .Path = at("cfg")});
  file_->AllowFolder({.Kind = "watch", .UUID = "w2", .Path = at("Facturas")});
  // Refused because HOME still points at this folder, so the vetting below has to run before the
  // variable is restored.
  file_->AllowFolder({.Kind = "output", .UUID = "o1", .Path = at("home")});
  api::Config cfg;
  cfg.WatchedFolders = {watched("w1", "Ajustes", at("cfg"), "move", 30),
                        watched("w2", "Facturas", at("Facturas"), "move", 30)};
  cfg.Outputs = {output("o1", "Casa", at("home"))};
  std::vector<notice::Notice> notices = vetConfig(*file_, &cfg, account_, log_);
  if (saved_home.empty())
    unsetenv("HOME");
  else
    setenv("HOME", saved_home.c_str(), 1);

  ASSERT_EQ(cfg.WatchedFolders.size(), 1u);
  // Facturas comes second and still gets through: a refusal skips one folder and does not end the
  // loop.
  EXPECT_EQ(cfg.WatchedFolders[0].UUID, "w2");
  EXPECT_TRUE(cfg.Outputs.empty());
  ASSERT_EQ(notices.size(), 2u);
  // One notice for the watched cfg and one for the output home; both kinds of folder use the same
  // key.
  EXPECT_EQ(notices[0].Key, notice::FolderForbidden);
  EXPECT_EQ(notices[1].Key, notice::FolderForbidden);
}

}  // namespace
}  // namespace tarnel::vetting
