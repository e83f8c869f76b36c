// The privilege and schema reports: the pure readings of grants and roles,
// the allow-list of tables, and a data file's schema.
#include "internal/data/schema.hpp"
#include "tests/support/tempdir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarnel::data {
namespace {

using Keys = std::vector<std::string>;

// Feeds grant listings as text, so no server is needed, and compares the keys including their
// order.
TEST(MySQLWarnings, ReadsGrantLines) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    Keys want;
  };
  // The cases pin down how scope and wording count. ALL PRIVILEGES gives "superuser" on *.* but
  // not on one database, and "grant" appears with WITH GRANT OPTION or CREATE USER. USAGE and a
  // granted role add nothing, a column list after UPDATE does not hide the write, and lower case
  // reads like upper case.
  const std::vector<Case> cases = {
      {"usage everywhere, writes on one database",
       {"GRANT USAGE ON *.* TO `app`@`%`", "GRANT SELECT, INSERT ON `shop`.* TO `app`@`%`"},
       {"writes"}},
      {"all on everything with grant option",
       {"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION"},
       {"superuser", "server_files", "writes", "ddl", "grant"}},
      {"all on one database",
       {"GRANT ALL PRIVILEGES ON `shop`.* TO `app`@`%`"},
       {"server_files", "writes", "ddl"}},
      {"column privileges",
       {"GRANT SELECT (`id`), UPDATE (`price`) ON `shop`.`items` TO `app`@`%`"},
       {"writes"}},
      {"a role given to the user", {"GRANT `reporting` TO `app`@`%`"}, {}},
      {"lower case, ddl and file", {"grant create view, file on *.* to app"}, {"server_files", "ddl"}},
      {"super-like and grant-like",
       {"GRANT RELOAD, CREATE USER ON *.* TO `ops`@`%`"},
       {"superuser", "grant"}},
      {"reads only", {"GRANT SELECT, EXECUTE, SHOW VIEW ON `shop`.* TO `r`@`%`"}, {}},
      {"the last ON is the cut",
       {"GRANT SELECT ON `on`.* TO `x`@`%`", "GRANT DELETE ON `a`.`on` TO y"},
       {"writes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MySQLWarnings(c.lines), c.want);
  }
}

// The values are positional, so each case sets chosen places of the seven answers and leaves the
// others at 0.
TEST(SQLServerWarnings, OnlyAnExactOneCounts) {
  using V = std::vector<std::optional<int64_t>>;
  EXPECT_EQ(sqlServerWarnings(V{0, 0, 0, 0, 0, 0, 0}), Keys{}) << "a reader of the database";
  // A missing first answer counts like 0 and does not spoil the rest; the 1 in fifth place brings
  // three keys by itself.
  EXPECT_EQ(sqlServerWarnings(V{std::nullopt, 0, 0, 0, 1, 0, 0}), (Keys{"writes", "ddl", "grant"}))
      << "db_owner";
  EXPECT_EQ(sqlServerWarnings(V{1, 0, 0, 2, 0, 0, 0}), Keys{"superuser"}) << "2 is not 1";
  // Places two, four, six and seven give "grant", "server_files", "ddl" and "writes". The result
  // follows the report order, not the order of the places.
  EXPECT_EQ(sqlServerWarnings(V{0, 1, 0, 1, 0, 1, 1}), (Keys{"server_files", "writes", "ddl", "grant"}));
  // A list shorter than seven is accepted, and the absent answers add no key.
  EXPECT_EQ(sqlServerWarnings(V{0, 0, 1}), Keys{"server_files"}) << "bulkadmin";
}

TEST(CutLast, SplitsAtTheLastSeparator) {
  // The earlier separator stays inside the first part.
  EXPECT_EQ(cutLast("a ON b ON c", " ON "),
            std::make_tuple(std::string_view("a ON b"), std::string_view("c"), true));
  EXPECT_EQ(cutLast("abc", " ON "), std::make_tuple(std::string_view("abc"), std::string_view(""), false));
}

TEST(TableAllowed, MatchesEntriesAsTheReportNamesTables) {
  config::DataConnection any;
  EXPECT_TRUE(tableAllowed("whatever.x", any)) << "an empty list admits every table";
  config::DataConnection c;
  // One entry for each quoting style. They are compared as ventas, dbo.clientes and pedidos_*; the
  // quotes go first, otherwise the star would not be at the end and the wildcard would not be
  // seen.
  c.Tables = {"[Ventas]", "`dbo.clientes`", "\"pedidos_*\""};
  struct Case {
    std::string name;
    bool want;
  };
  // An entry with a schema does not admit the bare name, so "clientes" is refused. "pedidos_"
  // equals the stem and passes with nothing after it, while "pedido" is shorter than the stem and
  // fails. Quotes in the table's own name are kept, which refuses "[ventas]".
  for (auto [name, want] : std::vector<Case>{{"ventas", true},
                                             {"public.VENTAS", true},
                                             {"otro.ventas", true},
                                             {"ventas_2024", false},
                                             {"myventas", false},
                                             {"dbo.clientes", true},
                                             {"clientes", false},
                                             {"pedidos_2024", true},
                                             {"dbo.pedidos_2024", true},
                                             {"x.y.pedidos_", true},
                                             {"pedido", false},
                                             {"[ventas]", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tableAllowed(name, c), want);
  }
}

// The path does not exist, so an attempt to open it would give an error; success with no keys
// shows that none was made.
TEST(Privileges, ADataFileIsNeverOpened) {
  config::DataConnection c;
  c.Kind = "file";
  c.Database = "/nonexistent/datos.csv";
  auto keys = Privileges(Background(), c, "");
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_TRUE(keys->empty());
}

TEST(Schema, ADataFileListsItsAdmittedTablesWhole) {
  const ::tarnel::testing::TempDir dir("tarnel-schema");
  std::string header;
  // 600 columns are more than kSchemaMaxColumns, which applies to servers only.
  for (int i = 0; i < 600; ++i) header += (i ? ";" : "") + ("c" + std::to_string(i));
  // 599 separators make one row of 600 empty fields, matching the header. The stream is a
  // temporary, so the file is written and closed before Schema reads it.
  std::ofstream(dir / "datos.csv") << header << "\n" << std::string(599, ';') << "\n";
  config::DataConnection c;
  c.Kind = "file";
  c.Database = dir.Utf8("datos.csv");
  SchemaReport rep = Schema(Background(), c, "");
  ASSERT_FALSE(rep.Err) << rep.Err.Text();
  ASSERT_EQ(rep.Tables.size(), 1u);
  EXPECT_EQ(rep.Tables[0].Columns.size(), 600u) << "data files have no column cap";
  EXPECT_EQ(rep.Tables[0].Columns[599], "c599");
  c.Tables = {"otra"};
  rep = Schema(Background(), c, "");
  // A list that admits nothing gives an empty report, not an error.
  EXPECT_FALSE(rep.Err);
  EXPECT_TRUE(rep.Tables.empty());
  c.Database = dir.Utf8("missing.csv");
  rep = Schema(Background(), c, "");
  // Here the failure comes from opening the file, before any table is looked at.
  EXPECT_TRUE(rep.Err);
}

}  // namespace
}  // namespace tarnel::data
