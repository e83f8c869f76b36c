// Edits that must not lose or damage data: links, locks across processes,
// files changed under the edit, read-only files, and delimited files written
// back in their own encoding and line ends with untouched rows as they were.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/data/datafile.hpp"
#include "internal/data/datafile_testutil.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;
using testutil::workbookParts;
using testutil::writeFile;
using testutil::writeZip;

using testutil::fileConn;

template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

Affected append(const std::string& path, const std::string& table, const std::string& value) {
  return AppendRow(table, {{"Nombre", "n"}}, {{"n", value}}, fileConn(path));
}

class EditSafetyTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& content) {
    std::string path = dir_.Utf8(name);
    writeFile(path, content);
    return path;
  }
  std::string workbook(const std::string& name) {
    std::string path = dir_.Utf8(name);
    writeZip(path, workbookParts(
                       {{"Hoja", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Nombre</t></is></c></row>)"}}));
    return path;
  }
  // The names beside the file that an edit left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path)) {
      if (e.path().filename().string().rfind(".morvik-", 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
  }
  size_t sheetRows(const std::string& path) {
    auto wb = Workbook::Open(path);
    EXPECT_TRUE(wb.has_value());
    return wb ? wb->ReadRows(0)->size() : 0;
  }

  TempDir dir_;
};

TEST_F(EditSafetyTest, NothingIsWrittenThroughAPlantedLink) {
  std::string victim = put("victima.txt", "no tocar");
  std::string path = workbook("ventas.xlsx");
  fs::create_symlink(victim, dir_ / ".morvik-ventas.tmp.xlsx");
  ASSERT_FALSE(append(path, "Hoja", "Ana").Err);
  EXPECT_EQ(readFile(victim), "no tocar");
  EXPECT_EQ(sheetRows(path), 2u);
  fs::remove(dir_ / ".morvik-ventas.tmp.xlsx");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EditSafetyTest, LinksAndReadOnlyFiles) {
  for (bool xlsx : {false, true}) {
    SCOPED_TRACE(xlsx ? "workbook" : "delimited");
    std::string ext = xlsx ? ".xlsx" : ".csv";
    std::string real = xlsx ? workbook("real" + ext) : put("real" + ext, "Nombre\n");
    // Through a symbolic link: the link stays, its file gets the row.
    std::string link = dir_.Utf8("enlace" + ext);
    fs::create_symlink(real, link);
    ASSERT_FALSE(append(link, "Hoja", "Ana").Err);
    EXPECT_TRUE(fs::is_symlink(link));
    if (xlsx) {
      EXPECT_EQ(sheetRows(real), 2u);
    } else {
      EXPECT_EQ(readFile(real), "Nombre\nAna\n");
    }
    // A file with a second hard link is refused: replacing it would leave
    // the other name with the old content.
    std::string hard = dir_.Utf8("duro" + ext);
    fs::create_hard_link(real, hard);
    std::string before = readFile(real);
    Affected got = append(hard, "Hoja", "Luis");
    EXPECT_NE(got.Err.Text().find("otros enlaces"), std::string::npos) << got.Err.Text();
    EXPECT_EQ(readFile(real), before);
    fs::remove(hard);
    // A read-only file is left alone.
    ::chmod(real.c_str(), 0444);
    got = append(real, "Hoja", "Eva");
    EXPECT_NE(got.Err.Text().find("solo lectura"), std::string::npos) << got.Err.Text();
    EXPECT_EQ(readFile(real), before);
    ::chmod(real.c_str(), 0644);
  }
  EXPECT_TRUE(leftovers().empty());
}

// Two processes of the agent appending at once: each waits for the other.
TEST_F(EditSafetyTest, TwoProcessesAppendingKeepEveryRow) {
  for (bool xlsx : {false, true}) {
    SCOPED_TRACE(xlsx ? "workbook" : "delimited");
    std::string path = xlsx ? workbook("juntos.xlsx") : put("juntos.csv", "Nombre\n");
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      kids[k] = ::fork();
      ASSERT_GE(kids[k], 0);
      if (kids[k] == 0) {
        int failed = 0;
        for (int n = 0; n < 10; ++n)
          failed += append(path, "Hoja", std::to_string(k) + "-" + std::to_string(n)).Err ? 1 : 0;
        ::_exit(failed);
      }
    }
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (xlsx) {
      EXPECT_EQ(sheetRows(path), 21u);
    } else {
      std::string text = readFile(path);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

// Another program saving the file while the edit works: the edit fails and
// that save stays.
TEST_F(EditSafetyTest, AFileChangedDuringTheEditIsLeftAsItIs) {
  for (bool xlsx : {false, true}) {
    SCOPED_TRACE(xlsx ? "workbook" : "delimited");
    std::string path = xlsx ? workbook("cambia.xlsx") : put("cambia.csv", "Nombre\n");
    std::string other;
    Affected got = editFile(path, "Hoja", [&](CellRows rows) {
      if (xlsx) {
        writeZip(
            path,
            workbookParts(
                {{"Hoja", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Otro programa</t></is></c></row>)"}}));
      } else {
        writeFile(path, "Nombre\nguardado por otro programa\n");
      }
      other = readFile(path);
      rows.push_back({"Ana"});
      return EditOutcome{rows, 1, {}, {}};
    });
    EXPECT_NE(got.Err.Text().find("ha cambiado"), std::string::npos) << got.Err.Text();
    EXPECT_EQ(readFile(path), other);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EditSafetyTest, DelimitedFilesKeepTheirEncodingLineEndsAndRows) {
  struct Case {
    std::string name, before, value, after;
  } cases[] = {
      // UTF-8 with one stray byte stays UTF-8.
      {"utf8-stray",
       "Nombre\nPe\xF1"
       "a Mu\xC3\xB1oz\n",
       "Íñigo",
       "Nombre\nPe\xF1"
       "a Mu\xC3\xB1oz\nÍñigo\n"},
      {"utf16",
       bytes("\xFF\xFE"
             "N\0o\0m\0b\0r\0e\0\r\0\n\0"),
       "Año",
       bytes("\xFF\xFE"
             "N\0o\0m\0b\0r\0e\0\r\0\n\0A\0\xF1\0o\0\r\0\n\0")},
      {"utf16be", bytes("\xFE\xFF\0N\0o\0m\0b\0r\0e\0\n"), "€",
       bytes("\xFE\xFF\0N\0o\0m\0b\0r\0e\0\n\x20\xAC\0\n")},
      {"cr-only", "Nombre,Nota\rAna,x\r", "Eva", "Nombre,Nota\rAna,x\rEva,\r"},
      // Untouched rows keep their quotes, blanks and width.
      {"untouched", "Nombre,B,C\n\"Ana\",  2 ,\"3\"\nLuis\n\n", "Eva",
       "Nombre,B,C\n\"Ana\",  2 ,\"3\"\nLuis\n\nEva,,\n"},
      {"no final line end", "Nombre\nAna", "Eva", "Nombre\nAna\nEva\n"},
  };
  for (const auto& c : cases) {
    std::string path = put(c.name + ".csv", c.before);
    Affected got = append(path, "data", c.value);
    ASSERT_FALSE(got.Err) << c.name << ": " << got.Err.Text();
    EXPECT_EQ(readFile(path), c.after) << c.name;
  }
}

// Load and edit take the separator from the same first line, at any length.
TEST_F(EditSafetyTest, OneSeparatorRuleForLoadAndEdit) {
  std::string head = std::string(5000, 'x') + ",y;z;Nombre";
  std::string path = put("largo.csv", head + "\n1;2;3\n");
  auto db = history::Database::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_FALSE(loadFile(Background(), *db, path));
  auto st = db->Prepare("SELECT count(*) FROM pragma_table_info('data')");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), 3);
  ASSERT_FALSE(append(path, "data", "Eva").Err);
  EXPECT_EQ(readFile(path), head + "\n1;2;3\n;;Eva\n");
}

}  // namespace
}  // namespace tarnel::data
