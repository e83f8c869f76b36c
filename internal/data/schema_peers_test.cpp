// The privilege and schema reports against real servers, one user per kind
// of rights.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/data/schema.hpp"
#include "internal/data/sql_peers_test.hpp"

namespace tarnel::data {
namespace {

using Keys = std::vector<std::string>;

// Sets up four users with growing rights and checks their warning keys, then reads the schema as
// one of them.
TEST(SchemaPeers, PostgresUsersAndTheirWarnings) {
  std::string why;
  auto pg = peers::StartPostgres(why);
  TARNEL_NEED_PEER(pg, why);
  // The roles are created before SET ROLE, while the session still has the administrator's rights.
  // What follows is created as writer, who therefore owns both schemas' new tables and can grant
  // rights on them to clerk and reader.
  ASSERT_EQ(
      pg->admin({"CREATE ROLE clerk LOGIN PASSWORD 'c-secret'",
                 "CREATE ROLE boss LOGIN SUPERUSER CREATEDB PASSWORD 'b-secret'", "SET ROLE writer",
                 "CREATE TABLE public.ventas (id int, total numeric)", "CREATE TABLE public.otra (x int)",
                 "CREATE SCHEMA archivo", "CREATE TABLE archivo.ventas (id int, anio int)",
                 "GRANT USAGE ON SCHEMA archivo TO clerk, reader",
                 "GRANT SELECT ON ALL TABLES IN SCHEMA archivo TO reader",
                 "GRANT SELECT, INSERT ON public.ventas TO clerk", "RESET ROLE"}),
      "");
  struct Case {
    std::string user, password;
    Keys want;
  };
  // The wanted keys stand in the order of kWarningOrder, and the comparison is between vectors, so
  // a right set of keys in another order would fail.
  for (const auto& c : std::vector<Case>{
           {"reader", peers::kReaderPassword, {}},
           {"clerk", "c-secret", {"writes"}},
           {"writer", peers::kWriterPassword, {"writes", "ddl"}},
           {"boss", "b-secret", {"superuser", "server_files", "server_program", "writes", "ddl", "grant"}},
       }) {
    SCOPED_TRACE(c.user);
    auto conn = pg->connection(c.user);
    conn.Tables = {"nada", "ventas_*", "ventas"};  // a missing table and a wildcard are passed over
    auto keys = Privileges(Background(), conn, c.password);
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_EQ(*keys, c.want);
  }
  auto conn = pg->connection("reader");
  // The connection comes fresh from pg->connection here, without the Tables list that made the
  // same clerk yield "writes" in the loop above.
  EXPECT_EQ(*Privileges(Background(), pg->connection("clerk"), "c-secret"), Keys{})
      << "without tables PostgreSQL never yields writes";
  conn.Tables = {"ventas"};
  SchemaReport rep = Schema(Background(), conn, peers::kReaderPassword);
  ASSERT_FALSE(rep.Err) << rep.Err.Text();
  // The bare entry "ventas" admits the table in both schemas, while "public.otra" is left out. The
  // order is that of the query, by schema first, so archivo precedes public.
  EXPECT_EQ(rep.Tables,
            (std::vector<Table>{{"archivo.ventas", {"id", "anio"}}, {"public.ventas", {"id", "total"}}}));
  auto bad = Privileges(Background(), conn, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), friendly(bad.error()).Text()) << "already in the words of friendly";
}

// Checks the warning keys of four users and then both caps, with more tables and more columns than
// a report may hold.
TEST(SchemaPeers, MariaDBUsersAndTheSchemaCaps) {
  std::string why;
  auto my = peers::StartMariaDB(why);
  TARNEL_NEED_PEER(my, why);
  // The clerk's rights are on single columns: id may be read and total updated, which is enough
  // for "writes".
  std::vector<std::string> setup = {
      "CREATE TABLE ventas (id INT, total INT)",
      "CREATE USER 'clerk'@'127.0.0.1' IDENTIFIED BY 'c-secret'",
      "GRANT SELECT (id), UPDATE (total) ON testdb.ventas TO 'clerk'@'127.0.0.1'",
      "CREATE USER 'boss'@'127.0.0.1' IDENTIFIED BY 'b-secret'",
      "GRANT ALL PRIVILEGES ON *.* TO 'boss'@'127.0.0.1' WITH GRANT OPTION",
  };
  // This table gets 700 columns, c0 to c699, so that 200 of them lie beyond the column cap.
  std::string wide = "CREATE TABLE t000 (";
  for (int i = 0; i < 700; ++i) wide += (i ? ", c" : "c") + std::to_string(i) + " INT";
  setup.push_back(wide + ")");
  // With t000 this makes 600 numbered tables. The padding to three digits makes name order equal
  // to number order, which the checks on the first and last table need; "ventas" sorts after them
  // all and so falls outside the cap.
  for (int i = 1; i < 600; ++i) setup.push_back(fmt::format("CREATE TABLE t{:03} (a INT, b INT)", i));
  ASSERT_EQ(my->admin(setup), "");
  struct Case {
    std::string user, password;
    Keys want;
  };
  // The boss has no "server_program" here, unlike the PostgreSQL superuser in the test above.
  for (const auto& c : std::vector<Case>{
           {"reader", peers::kReaderPassword, {}},
           {"clerk", "c-secret", {"writes"}},
           {"writer", peers::kWriterPassword, {"server_files", "writes", "ddl"}},
           {"boss", "b-secret", {"superuser", "server_files", "writes", "ddl", "grant"}},
       }) {
    SCOPED_TRACE(c.user);
    auto keys = Privileges(Background(), my->connection(c.user), c.password);
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_EQ(*keys, c.want);
  }
  SchemaReport rep = Schema(Background(), my->connection("reader"), peers::kReaderPassword);
  ASSERT_FALSE(rep.Err) << rep.Err.Text();
  ASSERT_EQ(rep.Tables.size(), kSchemaMaxTables);
  EXPECT_EQ(rep.Tables.front().Name, "t000");
  EXPECT_EQ(rep.Tables.front().Columns.size(), kSchemaMaxColumns);
  // Counting starts at c0, so the 500th and last column kept is c499.
  EXPECT_EQ(rep.Tables.front().Columns.back(), "c499");
  EXPECT_EQ(rep.Tables.back().Name, "t499") << "the first 500 in name order";
  EXPECT_EQ(rep.Tables.back().Columns, (std::vector<std::string>{"a", "b"}));
  auto clerk = my->connection("clerk");
  clerk.Tables = {"ventas"};
  rep = Schema(Background(), clerk, "c-secret");
  ASSERT_FALSE(rep.Err) << rep.Err.Text();
  // The total column is listed although the clerk may only update it: the catalogue shows a column
  // on which the user has any right, not just those that can be read.
  EXPECT_EQ(rep.Tables, (std::vector<Table>{{"ventas", {"id", "total"}}}));
}

}  // namespace
}  // namespace tarnel::data
