/*
 * Exercises loading, naming, parameter text and row writes against real files in a temporary
 * folder. Loads go into an in-memory SQLite database and are checked by querying it; appends and
 * updates are checked by comparing the file's exact bytes. The fixtures change two things the
 * whole process shares, the TMPDIR variable and the renameOver hook, so each test puts both back
 * when it ends. Expected error texts are compared word for word in many places, so rewording a
 * message means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"
#include "internal/data/datafile_testutil.hpp"

namespace tarnel::data {
namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::TextRows;
using testutil::writeFile;

using testutil::fileConn;

using testutil::query;

// The name is pasted into the SQL as it stands, so it must hold no quote.
TextRows columnsOf(history::Database& db, const std::string& table) {
  return query(db, "SELECT name, type FROM pragma_table_info('" + table + "')");
}

// Each test gets a fresh folder, database and temporary folder. The members keep what has to be
// restored afterwards.
class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary copies go to a folder of the test's own, to see them go.
    const char* old = std::getenv("TMPDIR");
    // Copied, because the pointer from getenv may not outlive the setenv below. The flag beside it
    // tells an unset variable from one set to nothing.
    old_tmp_ = old ? old : "";
    had_tmp_ = old != nullptr;
    std::filesystem::create_directory(dir_ / "tmp");
    ::setenv("TMPDIR", dir_.Utf8("tmp").c_str(), 1);
    auto db = history::Database::Open(":memory:");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (had_tmp_) {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // TearDown runs even when an ASSERT ends the test early, so a replaced hook cannot leak into
    // the next one.
    renameOver = rename_;
  }
  // Writes the content under the test's folder and loads it; a delimited file ends up in the table
  // "data".
  Error load(const std::string& name, const std::string& content) {
    std::string path = dir_.Utf8(name);
    writeFile(path, content);
    return loadFile(Background(), db_, path);
  }
  // TMPDIR points here, so a private copy left behind by a load would show up.
  bool tempFolderEmpty() const { return std::filesystem::is_empty(dir_ / "tmp"); }

  // Taken when the fixture is built, before a test body can replace the hook.
  decltype(renameOver) rename_ = renameOver;
  TempDir dir_;
  history::Database db_;
  std::string old_tmp_;
  bool had_tmp_ = false;
};

TEST_F(DataFileTest, FingerprintIsSizeAndModificationTime) {
  std::string path = dir_.Utf8("f.csv");
  writeFile(path, std::string(1024, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto fp = Fingerprint(path);
  ASSERT_TRUE(fp.has_value());
  // Seconds are widened to 64 bits before being multiplied into nanoseconds, the unit the
  // fingerprint uses.
  EXPECT_EQ(*fp, "1024-" + std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec));

  auto missing = Fingerprint(dir_.Utf8("nada.csv"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos)
      << missing.error().Text();
}

TEST_F(DataFileTest, LoadsDelimitedFileAsTextTable) {
  // One file covers several rules: the byte-order mark stays out of the first name, a quoted
  // semicolon does not split its cell, the row ";;" is dropped as blank, and "Solo" is filled up
  // with nulls.
  Error err = load("clientes.csv", "\xEF\xBB\xBFNombre;Importe;Año 2024\n\"Peña; S.L.\";12,5;x\n;;\nSolo\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(columnsOf(db_, "data"),
            (TextRows{{"Nombre", "TEXT"}, {"Importe", "TEXT"}, {"A_o_2024", "TEXT"}}));
  EXPECT_EQ(query(db_, "SELECT * FROM data"),
            (TextRows{{"Peña; S.L.", "12,5", "x"}, {"Solo", "<null>", "<null>"}}));
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(DataFileTest, ColumnNamesFromTheHeaderRow) {
  // Empty and repeated headers, and rows wider than the header.
  ASSERT_FALSE(load("h.csv", "Nombre,,Nombre,nombre,c2\n1,2,3,4,5,6\n"));
  // The empty second header takes "c2" from its position, so the real "c2" in fifth place has to
  // become "c2_2". The sixth column has no header and is named "c6". "Nombre" and "nombre" share
  // one counter, hence the suffixes 2 and 3.
  EXPECT_EQ(query(db_, "SELECT group_concat(name) FROM pragma_table_info('data')"),
            (TextRows{{"Nombre,c2,Nombre_2,nombre_3,c2_2,c6"}}));
}

TEST_F(DataFileTest, Windows1252FileLoadsAsUtf8) {
  // Bytes such as F3 before a plain letter are not valid UTF-8, which marks the file as
  // Windows-1252, where 80 is the euro sign. The literal is split before "a" because a hex escape
  // would otherwise take that letter as another digit.
  ASSERT_FALSE(load("ansi.csv",
                    "Nombre;Descripci\xF3n\r\nPe\xF1"
                    "a;Caf\xE9 \x80\r\n"));
  EXPECT_EQ(query(db_, "SELECT Nombre, Descripci_n FROM data"), (TextRows{{"Peña", "Café €"}}));
}

TEST_F(DataFileTest, LoadRefusals) {
  // An empty file loads without error but makes no table, as the failing query shows.
  EXPECT_FALSE(load("empty.csv", ""));
  auto st = db_.Prepare("SELECT * FROM data");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no such table: data");

  std::string gone = dir_.Utf8("borrado.csv");
  EXPECT_EQ(loadFile(Background(), db_, gone).Text(), "el archivo ya no está en «" + gone + "»");
  EXPECT_EQ(load("viejo.xls", "x").Text(), "«viejo.xls» no es un archivo .xlsx ni .csv");
  EXPECT_EQ(load("sin.extension", "x").Text(), "«sin.extension» no es un archivo .xlsx ni .csv");
  EXPECT_EQ(load("MAYUS.CSV", "a\n1\n").Text(), "");

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::string path = dir_.Utf8("c.tsv");
  writeFile(path, "a\tb\n1\t2\n");
  // The context is already cancelled when the load starts, and the caller must be able to
  // recognise that error. The copy has to be gone on this path too.
  EXPECT_TRUE(Is(loadFile(ctx, db_, path), ErrCanceled));
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(DataFileTest, LoadRowsNamesAndSkips) {
  // The blank second row is skipped, and the empty cell beside "1" is stored as null.
  ASSERT_FALSE(loadRows(Background(), db_, "Ventas 2024", {{"Fecha", "Importe"}, {"", ""}, {"1", ""}}));
  EXPECT_EQ(query(db_, "SELECT * FROM Ventas_2024"), (TextRows{{"1", "<null>"}}));
  // Nothing in "(€)" can be used in an identifier, so the fallback "sheet" names the table.
  ASSERT_FALSE(loadRows(Background(), db_, "(€)", {{"a"}, {"b"}}));
  EXPECT_EQ(query(db_, "SELECT a FROM sheet"), (TextRows{{"b"}}));
  EXPECT_FALSE(loadRows(Background(), db_, "nada", {{}, {}}));  // no cell at all: no table
  // A second sheet whose name gives the same identifier is the database's error.
  Error dup = loadRows(Background(), db_, "ventas-2024", {{"x"}});
  // SQLite compares table names without case, so "ventas_2024" clashes with the "Ventas_2024" made
  // above.
  EXPECT_NE(dup.Text().find("already exists"), std::string::npos) << dup.Text();
}

TEST(DataFileText, IdentAndHeaderLookup) {
  struct Case {
    std::string in, fallback, want;
  } cases[] = {
      {"Año 2024", "", "A_o_2024"}, {"Total (€)", "", "Total"},       {"  ", "sheet", "sheet"},
      {"__a__b__", "", "a__b"},     {"Cliente ID", "", "Cliente_ID"}, {"a.b-c", "", "a_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ident(c.in, c.fallback), c.want) << c.in;

  // A header is found by its text without case or outer spaces, or by its identifier form: "total"
  // finds "Total (€)", whose symbols drop out. A name that is not there gives -1.
  std::vector<std::string> header = {"Nombre", " Cliente ID ", "Total (€)", "ÁREA"};
  EXPECT_EQ(indexOf(header, "nombre"), 0);
  EXPECT_EQ(indexOf(header, "cliente id"), 1);
  EXPECT_EQ(indexOf(header, "Cliente_ID"), 1);
  EXPECT_EQ(indexOf(header, "total"), 2);
  EXPECT_EQ(indexOf(header, " área "), 3);  // Unicode letters lower-cased too
  EXPECT_EQ(indexOf(header, "Observaciones"), -1);
}

// Whole doubles lose their decimal part, so 42.0 and 42 read the same and a key can match the cell
// as written. A million and a half stays in plain digits, while very large and very small values
// use an exponent. Negative zero loses its sign, and strings keep their spaces.
TEST(DataFileText, ParameterTextForm) {
  struct Case {
    nlohmann::json v;
    std::string want;
  } cases[] = {
      {42.0, "42"},
      {2.5, "2.5"},
      {123456.0, "123456"},
      {1500000.0, "1500000"},
      {1234567.5, "1234567.5"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {1e21, "1e+21"},
      {-0.0, "0"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {42, "42"},
      {true, "true"},
      {false, "false"},
      {nullptr, ""},
      {"  texto ", "  texto "},
      {nlohmann::json::array({1, 2}), "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(paramText(&c.v), c.want) << c.v.dump();
  // An absent parameter reads like a JSON null: empty text.
  EXPECT_EQ(paramText(nullptr), "");
}

TEST(DataFileText, ColumnMapJson) {
  // Keys are accepted in another case and unknown ones are ignored, while a column that is not a
  // string is refused. Writing back uses the lower-case keys.
  auto m = ColumnMapFromJson(nlohmann::json{{"Column", "Importe"}, {"param", "importe"}, {"extra", 1}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (ColumnMap{"Importe", "importe"}));
  EXPECT_EQ(ToJson(*m).dump(), R"({"column":"Importe","param":"importe"})");
  EXPECT_FALSE(ColumnMapFromJson(nlohmann::json{{"column", 3}}).has_value());
}

// Adds helpers for tests that rewrite a file in place and compare its bytes.
class CsvWriteTest : public DataFileTest {
 protected:
  std::string put(const std::string& name, const std::string& content) {
    std::string path = dir_.Utf8(name);
    writeFile(path, content);
    return path;
  }
  // Shows that a rewrite left no working file beside the target; the fixture's own "tmp" folder is
  // passed over.
  bool onlyFile(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
      if (e.path().filename() != name && e.path().filename() != "tmp") return false;
    }
    return true;
  }
};

TEST_F(CsvWriteTest, AppendAddsMissingColumnAtTheEnd) {
  std::string path = put("clientes.csv", "Nombre,Cliente ID\nAna,1\n\"Luis, hijo\",2\n");
  // The mappings are in another order than the file, so cells must be placed by column name.
  // "cliente id" has to find the existing column rather than add one. Older rows gain an empty
  // last cell, and " llamar" is quoted for its leading space.
  Affected got = AppendRow("data", {{"cliente id", "id"}, {"Observaciones", "obs"}, {"Nombre", "n"}},
                           {{"id", 1500000}, {"obs", " llamar"}, {"n", "Eva"}}, fileConn(path));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Count, 1);
  EXPECT_EQ(readFile(path),
            "Nombre,Cliente ID,Observaciones\nAna,1,\n\"Luis, hijo\",2,\nEva,1500000,\" llamar\"\n");
  EXPECT_TRUE(onlyFile("clientes.csv"));
}

TEST_F(CsvWriteTest, AppendToEmptyFileStartsTheHeader) {
  std::string path = put("vacio.csv", "");
  // With no header to match, the mapped columns become the header in the order given.
  ASSERT_FALSE(AppendRow("data", {{"A", "a"}, {"B", "b"}}, {{"a", 1}, {"b", true}}, fileConn(path)).Err);
  EXPECT_EQ(readFile(path), "A,B\n1,true\n");
}

TEST_F(CsvWriteTest, UpdateByKey) {
  std::string path =
      put("c.csv", "Cliente ID;Estado;Nota\n 42 ;abierto;x\n1500000;abierto\n42;abierto;y\n;abierto;z\n");
  // The key parameter is found by the column's identifier form; cells are
  // trimmed before comparing; a whole number of a million matches as written.
  Affected got = UpdateRows("data", "Cliente ID", {{"Estado", "e"}}, {{"Cliente_ID", 42}, {"e", "cerrado"}},
                            0, fileConn(path));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  // Both " 42 " and "42" match the number 42.
  EXPECT_EQ(got.Count, 2);
  got = UpdateRows("data", "Cliente ID", {{"Fecha", "f"}}, {{"Cliente ID", 1500000.0}, {"f", "2024-05-01"}},
                   0, fileConn(path));
  EXPECT_EQ(got.Count, 1);
  // A missing key parameter matches the rows whose key cell is blank.
  got = UpdateRows("data", "Cliente ID", {{"Nota", "n"}}, {{"n", "sin cliente"}}, 0, fileConn(path));
  EXPECT_EQ(got.Count, 1);
  // Adding "Fecha" fills each row up to four cells, so the short 1500000 row gains an empty "Nota"
  // as well. The key " 42 " keeps its spaces and is quoted because of them.
  EXPECT_EQ(readFile(path),
            "Cliente ID;Estado;Nota;Fecha\n"
            "\" 42 \";cerrado;x;\n"
            "1500000;abierto;;2024-05-01\n"
            "42;cerrado;y;\n"
            ";abierto;sin cliente;\n");
  // No match is no error, and the file is written back.
  got = UpdateRows("data", "Cliente ID", {{"Estado", "e"}}, {{"Cliente ID", "7"}, {"e", "x"}}, 0,
                   fileConn(path));
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Count, 0);
}

TEST_F(CsvWriteTest, RefusedUpdatesKeepTheBytes) {
  const std::string content = "Clave,Valor\r\nA,1\r\nA,2\r\nA,3\r\n";
  std::string path = put("k.csv", content);
  Affected capped =
      UpdateRows("data", "Clave", {{"Valor", "v"}}, {{"Clave", "A"}, {"v", 0}}, 1, fileConn(path));
  EXPECT_EQ(capped.Err.Text(), "se actualizarían 3 filas, más de las 1 permitidas: no se ha tocado nada");
  // The count tells how many rows would have changed, although none did.
  EXPECT_EQ(capped.Count, 3);
  Affected nokey = UpdateRows("data", "Código", {}, {}, 0, fileConn(path));
  EXPECT_EQ(nokey.Err.Text(), "la hoja no tiene la columna clave «Código»");
  EXPECT_EQ(readFile(path), content);

  std::string empty = put("e.csv", "");
  EXPECT_EQ(UpdateRows("data", "Clave", {}, {}, 0, fileConn(empty)).Err.Text(), "la hoja está vacía");
  std::string gone = dir_.Utf8("gone.csv");
  EXPECT_EQ(AppendRow("data", {}, {}, fileConn(gone)).Err.Text(), "el archivo ya no está en «" + gone + "»");
  EXPECT_EQ(AppendRow("data", {}, {}, fileConn(put("x.ods", "x"))).Err.Text(),
            "«x.ods» no es un archivo .xlsx ni .csv");

  // Makes the final rename fail as it would for a file held open elsewhere, a point reached after
  // the new content has been prepared.
  renameOver = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  Affected held = AppendRow("data", {{"Clave", "k"}}, {{"k", "B"}}, fileConn(path));
  EXPECT_EQ(held.Err.Text(), "no se pudo guardar el archivo: ciérralo en Excel y vuelve a intentarlo");
  EXPECT_EQ(readFile(path), content);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
    // Searching backwards from position 0 can match just the start of the name, so 0 means the
    // prefix is there.
    EXPECT_NE(e.path().filename().string().rfind(".morvik-", 0), 0u) << "left behind: " << e.path();
  }
}

// Files as Excel saves them on a Spanish Windows: a byte-order mark with CR LF
// lines, or Windows-1252 with semicolons. A rewrite keeps what the file was.
TEST_F(CsvWriteTest, RewriteKeepsMarkLineEndsAndCharacterSet) {
  std::string bom = put("bom.csv", "\xEF\xBB\xBFNombre,Nota\r\nAna,\"dos\r\nlíneas\"\r\n");
  ASSERT_FALSE(
      AppendRow("data", {{"Nombre", "n"}, {"Nota", "t"}}, {{"n", "Íñigo"}, {"t", "a\nb"}}, fileConn(bom))
          .Err);
  // The line feed inside the new cell becomes CR LF, matching the file's own line ends, and the
  // mark is still there once, at the start.
  EXPECT_EQ(readFile(bom), "\xEF\xBB\xBFNombre,Nota\r\nAna,\"dos\r\nlíneas\"\r\nÍñigo,\"a\r\nb\"\r\n");

  std::string ansi = put("ansi.csv",
                         "Nombre;A\xF1o\nPe\xF1"
                         "a;2023\n");
  Affected got =
      UpdateRows("data", "Nombre", {{"Año", "y"}}, {{"Nombre", "Peña"}, {"y", "2024 €"}}, 0, fileConn(ansi));
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Count, 1);
  // The euro sign goes back as the single byte 80, so the file stays in Windows-1252 instead of
  // turning into UTF-8.
  EXPECT_EQ(readFile(ansi),
            "Nombre;A\xF1o\nPe\xF1"
            "a;2024 \x80\n");
  // The character set has no byte for "東", so the append is refused and names that first
  // character. The file must be left as the previous update wrote it.
  Affected refused = AppendRow("data", {{"Nombre", "n"}}, {{"n", "東京"}}, fileConn(ansi));
  EXPECT_EQ(refused.Err.Text(), "el archivo está en Windows-1252 y no admite el carácter «東»");
  EXPECT_EQ(readFile(ansi),
            "Nombre;A\xF1o\nPe\xF1"
            "a;2024 \x80\n");

  std::string tsv = put("t.tsv", "a\tb\n1\t2\n");
  ::chmod(tsv.c_str(), 0640);
  ASSERT_FALSE(AppendRow("data", {{"b", "b"}}, {{"b", "x y"}}, fileConn(tsv)).Err);
  // The unmapped first column gives an empty cell before the tab, and a space inside a value needs
  // no quotes.
  EXPECT_EQ(readFile(tsv), "a\tb\n1\t2\n\tx y\n");
  struct stat st {};
  ASSERT_EQ(::stat(tsv.c_str(), &st), 0);
  // The rewritten file must carry the 0640 set above, not a mode of its own.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Writes to one file run one after the other, so none is lost.
TEST_F(CsvWriteTest, ConcurrentAppendsAllLand) {
  std::string path = put("log.csv", "Hilo,N\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, as the loop changes it while threads run. The rest
    // is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int n = 0; n < 10; ++n) {
        Affected a = AppendRow("data", {{"Hilo", "t"}, {"N", "n"}}, {{"t", t}, {"n", n}}, fileConn(path));
        EXPECT_FALSE(a.Err) << a.Err.Text();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(loadFile(Background(), db_, path));
  // Six threads of ten appends make 60 rows. A lost write would lower the first number, and a row
  // written twice would make the two differ.
  EXPECT_EQ(query(db_, "SELECT count(*), count(DISTINCT Hilo || '-' || N) FROM data"),
            (TextRows{{"60", "60"}}));
}

}  // namespace
}  // namespace tarnel::data
