/*
 * Pins down what the SQL guard says about a statement, without a database: each case is a plain
 * string checked against an expected verdict. Refuse judges reads and RefuseWrite judges writes;
 * both return an empty string to accept and otherwise a Spanish reason, while allowedTables
 * returns an Error that tests false when the tables are permitted. Rules that hold everywhere run
 * once per dialect, and cases that turn on a dialect's quoting, comments or names have tests of
 * their own. The helpers that strip comments and quotes and the lexer are checked directly as
 * well, so a change in how text is read shows up next to the verdicts it affects.
 */
#include "internal/data/guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::data {
namespace {

// Cases looped over this list must have the same outcome in each dialect here. A case that depends
// on quoting or comment syntax belongs in the dialect tests further down.
const Dialect kAll[] = {Dialect::Standard, Dialect::MySQL, Dialect::PostgreSQL, Dialect::SQLServer,
                        Dialect::SQLite};

// These reasons are compared byte for byte with what the guard returns, so rewording one there
// means rewording it here. The write rules use a shorter semicolon message, spelled out in their
// own test.
const std::string kSemicolonRead = "una sola sentencia: sin «;» dentro de la consulta";
const std::string kWrites = "la consulta contiene una sentencia que escribe";
const std::string kInto = "«INTO» crea o escribe una tabla: una consulta solo lee";
const std::string kOnlySelect = "solo se admite un SELECT (o WITH … SELECT)";
const std::string kSleep = "no se admite «SLEEP»: deja la conexión ocupada";
const std::string kBackslash =
    "no se admite «\\» dentro de un texto entre comillas: pasa ese valor como parámetro";

// The word is passed as the guard prints it: in upper case, whatever the case in the SQL, so
// Pg_Read_File is expected as PG_READ_FILE.
std::string dangerous(const std::string& word) {
  return "no se admite «" + word +
         "»: lee o escribe archivos, llega a otro servidor o deja la conexión ocupada";
}

// An empty reason means the statement must be accepted.
struct Case {
  std::string sql;
  std::string reason;
};

TEST(GuardRead, RulesInOrderInEveryDialect) {
  // Where several rules could apply, the expected reason shows which one wins: INTO OUTFILE is
  // reported as OUTFILE, not as the general INTO rule. Writing words count even as a bare column
  // (call) but only as whole words (updated_at passes). Function names count only when called:
  // sleepy and xp_flag pass, while «SlEeP (3)» is refused despite the blank before the bracket.
  // One final semicolon is accepted, even with blanks around it.
  const std::vector<Case> cases = {
      {"SELECT 1;", ""},
      {"SELECT 1 ;\r\n", ""},
      {"SELECT 1; SELECT 2", kSemicolonRead},
      {"SELECT ';' AS x", ""},
      {"-- nota\nSELECT * FROM t", ""},
      {"/* nota */ select * from t", ""},
      {"SELECT * FROM t WHERE estado = 'delete'", ""},
      {"SELECT call FROM t", kWrites},
      {"SELECT updated_at, deleted FROM t", ""},
      {"SELECT * FROM t FOR UPDATE", kWrites},
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", kWrites},
      {"SELECT * INTO copia FROM t", kInto},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", dangerous("OUTFILE")},
      {"SELECT a FROM t INTO DUMPFILE '/tmp/x'", dangerous("DUMPFILE")},
      {"SELECT 1 /* sin cerrar", ""},
      {"  \t\r\n ", "la consulta está vacía"},
      {"-- solo un comentario", "la consulta está vacía"},
      {"SHOW TABLES", kOnlySelect},
      {"SELECT pg_sleep(1)", dangerous("PG_SLEEP")},
      {"select Pg_Read_File('/etc/passwd')", dangerous("PG_READ_FILE")},
      {"SELECT * FROM t WHERE 1 = 1 AND xp_cmdshell('dir') = 0", dangerous("XP_CMDSHELL")},
      {"SELECT sp_code, xp_flag FROM t", ""},
      {"SELECT * FROM OpenRowSet('x')", dangerous("OPENROWSET")},
      {"SELECT copy, a FROM t WHERE copy = 1", ""},
      {"SELECT SlEeP (3)", kSleep},
      {"SELECT sleepy FROM t", ""},
      {"SELECT * FROM t WHERE a = 'it''s ; drop'", ""},
  };
  for (Dialect d : kAll) {
    for (const Case& c : cases) {
      // EXPECT rather than ASSERT lets the loop go on, so one run lists each mismatch; the dialect
      // number is needed because the same SQL is tried several times.
      EXPECT_EQ(Refuse(c.sql, d), c.reason) << c.sql << " (dialect " << static_cast<int>(d) << ")";
    }
  }
}

TEST(GuardRead, ExecutableCommentIsUnwrappedWhereTheServerRunsIt) {
  // Standard unwraps the comment too, so a statement of no particular dialect gets the stricter
  // reading. The digits after the exclamation mark are a version number, not part of the SQL.
  EXPECT_EQ(Refuse("SELECT 1 /*!50000 , SLEEP(5) */", Dialect::Standard), kSleep);
  EXPECT_EQ(Refuse("SELECT 1 /*!50000 , SLEEP(5) */", Dialect::MySQL), kSleep);
  // The M! opener is MariaDB's own form of the executable comment.
  EXPECT_EQ(Refuse("SELECT 1 /*M!100100 , SLEEP(5) */", Dialect::MySQL), kSleep);
  // PostgreSQL runs nothing of a comment.
  EXPECT_EQ(Refuse("SELECT 1 /*! , pg_sleep(5) */", Dialect::PostgreSQL), "");
}

TEST(GuardRead, StripComments) {
  // A line comment goes but its newline stays, and one is added when the text ends inside the
  // comment, as the next case shows. The words on either side therefore never run together.
  EXPECT_EQ(stripComments("SELECT 1 -- x\nFROM t"), "SELECT 1 \nFROM t");
  EXPECT_EQ(stripComments("SELECT 1 -- x"), "SELECT 1 \n");
  // Dashes inside quotes are text. The block comment becomes one space, which with the blanks
  // around it makes the three expected here.
  EXPECT_EQ(stripComments("SELECT '--' /* a */ FROM t"), "SELECT '--'   FROM t");
  // Only the opener, its version digits and the closer go, each leaving a space; the body x
  // survives as SQL.
  EXPECT_EQ(stripComments("SELECT 1 /*!40101 x */ y"), "SELECT 1   x   y");
  EXPECT_EQ(stripComments("SELECT 1 /* open"), "SELECT 1 ");
  // The hash starts a comment in MySQL but is ordinary text in Standard, so the dialect passed in
  // changes the result.
  EXPECT_EQ(stripComments("SELECT 1 # x\n", Dialect::MySQL), "SELECT 1 \n");
  EXPECT_EQ(stripComments("SELECT 1 # x\n", Dialect::Standard), "SELECT 1 # x\n");
  // PostgreSQL nests block comments: the first closer ends only the inner one, and c is still
  // comment.
  EXPECT_EQ(stripComments("SELECT /* a /* b */ c */ 1", Dialect::PostgreSQL), "SELECT   1");
  // Quoted contents go but the quotes stay. A doubled quote is kept too, so 'it''s' leaves four
  // quotes in a row.
  EXPECT_EQ(stripQuoted("SELECT 'it''s' AS \"x\""), "SELECT '''' AS \"\"");
  // With no closing quote, everything after the opening one is dropped.
  EXPECT_EQ(stripQuoted("SELECT 'abc"), "SELECT '");
  EXPECT_EQ(stripQuoted("SELECT $a$ ' $a$ x", Dialect::PostgreSQL), "SELECT $a$$a$ x");
  // Unlike the doubled apostrophe above, a doubled closing bracket is dropped with the rest of the
  // name.
  EXPECT_EQ(stripQuoted("SELECT [a]]b] x", Dialect::SQLServer), "SELECT [] x");
  // COPY has wording of its own and is refused in both directions of use tried here, STDOUT
  // included.
  EXPECT_EQ(refuseDangerous("copy t to '/tmp/x'"),
            "no se admite «COPY»: lee o escribe archivos en el servidor de base de datos");
  EXPECT_EQ(refuseDangerous("copy (select 1) to stdout"),
            "no se admite «COPY»: lee o escribe archivos en el servidor de base de datos");
  EXPECT_TRUE(makesATable("select * into copia from t"));
  // INTO OUTFILE makes no table, which agrees with it being reported under OUTFILE above.
  EXPECT_FALSE(makesATable("select * from t into outfile '/x'"));
}

// Text that other readers would take as quoted or commented while the server
// runs it: nothing of this may pass.
TEST(GuardRead, DialectTricksAreRefused) {
  // Each entry has a call or second statement that a reader with the wrong quoting rules would
  // miss. In the first, MySQL ends the hash comment at the newline, so its apostrophe opens
  // nothing and LOAD_FILE is live. In «1 --LOAD_FILE», MySQL wants whitespace after the dashes, so
  // they are two minus signs.
  const std::vector<std::pair<Dialect, std::string>> cases = {
      {Dialect::MySQL, "SELECT a FROM ok # '\nUNION SELECT LOAD_FILE('/etc/passwd') -- '"},
      {Dialect::MySQL, "SELECT 'a\\' , LOAD_FILE('/etc/passwd') , ''"},
      {Dialect::MySQL, "SELECT \"a\\\" , LOAD_FILE('/etc/passwd') , \"\""},
      {Dialect::MySQL, "SELECT `x'`, LOAD_FILE('/etc/passwd'), 'y' FROM t"},
      {Dialect::MySQL, "SELECT 1 --LOAD_FILE('/etc/passwd')"},
      {Dialect::MySQL, "SELECT `sleep`(5)"},
      {Dialect::MySQL, "SELECT \"load_file\"('/etc/passwd')"},
      {Dialect::MySQL, "SELECT 1 /*! /* x */ SLEEP(1) */"},
      {Dialect::MySQL, "SELECT 1 /*!50000 ' */ , LOAD_FILE('/etc/passwd') -- '"},
      {Dialect::PostgreSQL, "SELECT $$ ' $$, pg_read_file('/etc/passwd') -- '"},
      {Dialect::PostgreSQL, "SELECT $t$ ' $t$, pg_read_file('/etc/passwd') -- '"},
      {Dialect::PostgreSQL, "SELECT E'\\'', pg_read_file('/etc/passwd') -- '"},
      {Dialect::PostgreSQL, "SELECT 'a\\' || pg_read_file('/etc/passwd') || 'b'"},
      {Dialect::PostgreSQL, "SELECT /* /* */ ' */ pg_read_file('/etc/passwd') -- '"},
      {Dialect::PostgreSQL, "SELECT \"pg_read_file\"('/etc/passwd')"},
      {Dialect::PostgreSQL, "SELECT 1; SELECT pg_sleep(1)"},
      {Dialect::SQLServer, "SELECT [a'b], OPENROWSET('x'), 'c'"},
      {Dialect::SQLServer, "SELECT /* /* */ ' */ 1 WAITFOR DELAY '0:0:5' -- '"},
      {Dialect::SQLServer, "SELECT * INTO [copia] FROM t"},
      {Dialect::SQLServer, "SELECT * INTO \"copia\" FROM t"},
      {Dialect::PostgreSQL, "SELECT * INTO \"copia\" FROM t"},
      {Dialect::SQLite, "SELECT [a'b], pg_sleep(1), 'c'"},
      {Dialect::SQLite, "SELECT 1; ATTACH DATABASE '/tmp/x' AS y"},
  };
  for (const auto& [d, sql] : cases) {
    // Only a refusal is required, not a particular reason, so these cases do not fix which rule
    // catches them.
    EXPECT_NE(Refuse(sql, d), "") << sql;
  }
  // The C++ literal holds a single backslash. In MySQL its meaning depends on the session's
  // NO_BACKSLASH_ESCAPES mode, and the statement is refused rather than read one way.
  EXPECT_EQ(Refuse("SELECT 'C:\\datos' AS ruta", Dialect::MySQL), kBackslash);
  // PostgreSQL reads it as it stands (the connection sets standard_conforming_strings).
  EXPECT_EQ(Refuse("SELECT 'C:\\datos' AS ruta", Dialect::PostgreSQL), "");
  // In a plain PostgreSQL string the backslash escapes nothing: 'a\' ends at its second quote,
  // pg_sleep(1) is code, and '\' is another string.
  EXPECT_EQ(Refuse("SELECT 'a\\', pg_sleep(1), '\\'", Dialect::PostgreSQL), dangerous("PG_SLEEP"));
  EXPECT_EQ(Refuse("SELECT E'C:\\\\datos' AS ruta", Dialect::PostgreSQL), "");
  EXPECT_EQ(Refuse("SELECT 'C:\\datos' AS ruta", Dialect::SQLServer), "");
  // What the dialect's own quoting makes harmless stays accepted.
  EXPECT_EQ(Refuse("SELECT `update`, 1--1 FROM t", Dialect::MySQL), "");
  // The semicolon sits inside a dollar-quoted string, so it separates nothing.
  EXPECT_EQ(Refuse("SELECT $$;$$ AS x, a::int FROM t", Dialect::PostgreSQL), "");
  EXPECT_EQ(Refuse("SELECT [delete;] FROM t", Dialect::SQLServer), "");
}

// Names are judged as the server reads them: escapes decoded, quotes gone.
TEST(GuardRead, NamesAreDecoded) {
  // UESCAPE makes the exclamation mark the escape character, so \0061 stays as written while
  // !+000061 becomes a. The second name decodes to U+1F600, four bytes in UTF-8. In PostgreSQL
  // square brackets quote nothing, so [c]]d] adds no name and three are expected.
  Lexed lx =
      lexSQL(R"(SELECT U&"d\0061t!+000061" UESCAPE '!', U&"\+01F600", "a""b", [c]]d])", Dialect::PostgreSQL);
  ASSERT_EQ(lx.problem, "");
  std::vector<std::string> names;
  for (const Token& t : lx.tokens) {
    if (t.kind == Tok::Name) names.push_back(t.value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"d\\0061ta", "\xF0\x9F\x98\x80", "a\"b"}));
  // The same brackets are a quoted name in SQL Server, with the doubled one read as a single
  // bracket.
  EXPECT_EQ(lexSQL("SELECT [c]]d]", Dialect::SQLServer).tokens.back().value, "c]d");
  // \0065 is the letter e, so the decoded name is pg_sleep, and quoting it does not stop it being
  // a call.
  EXPECT_EQ(Refuse(R"(SELECT U&"pg_sle\0065p"(1))", Dialect::PostgreSQL), dangerous("PG_SLEEP"));
  // D800 is half of a surrogate pair and stands for no character, so the whole statement is
  // refused.
  EXPECT_EQ(Refuse(R"(SELECT U&"\D800"(1))", Dialect::PostgreSQL),
            "un nombre U&\"…\" con escapes que no se pueden leer");
  EXPECT_EQ(Refuse("SELECT [sp_who](1)", Dialect::SQLServer), dangerous("SP_WHO"));
  // The bytes C5 BF are U+017F, the long s. A called name outside ASCII gets its own reason
  // instead of being compared with SLEEP.
  EXPECT_EQ(Refuse("SELECT \xC5\xBFleep(1)", Dialect::MySQL),
            "no se admite la llamada a «\xC5\xBFleep»: su nombre tiene caracteres que no son ASCII");
}

TEST(GuardRead, DeepBracketsAreRefusedNotWalked) {
  // 100000 levels are far above Stmt::kMaxDepth (200) and the 50 below are well under it, so this
  // checks that a limit exists, not its exact value.
  std::string deep = "SELECT " + std::string(100000, '(') + "1" + std::string(100000, ')') + " FROM ventas";
  EXPECT_EQ(Refuse(deep, Dialect::PostgreSQL), "la sentencia anida demasiados paréntesis");
  config::DataConnection c;
  c.Kind = "mysql";
  c.Tables = {"ventas"};
  // ventas is on the list, so the error cannot be about a table that is not permitted.
  EXPECT_TRUE(allowedTables(deep, c));
  std::string fine = "SELECT " + std::string(50, '(') + "1" + std::string(50, ')') + " FROM ventas";
  EXPECT_EQ(Refuse(fine, Dialect::PostgreSQL), "");
}

TEST(GuardWrite, Rules) {
  // TRUNCATE fails because it is none of the four verbs. «BULK \t INSERT» counts as one term
  // whatever blanks separate the words, and the reason repeats them as written. CREATE is refused
  // even as a column name, while drop inside a string or a comment is ignored.
  const std::vector<Case> cases = {
      {"TRUNCATE t", "solo se admite un INSERT, UPDATE, DELETE o MERGE"},
      {"SELECT 1", "solo se admite un INSERT, UPDATE, DELETE o MERGE"},
      {"UPDATE t SET a = 1; DROP TABLE t", "una sola sentencia: sin «;» dentro"},
      {"UPDATE t SET a = 1;", ""},
      {"INSERT INTO t (x) VALUES ('drop')", ""},
      {"DELETE FROM t WHERE id = 1 -- drop", ""},
      {"", "la sentencia está vacía"},
      {"INSERT INTO t SELECT 1 FROM x BULK \t INSERT y", dangerous("BULK \t INSERT")},
      {"insert into t select * from u", ""},
      {"UPDATE t SET a = (SELECT pg_read_file('x'))", dangerous("PG_READ_FILE")},
      {"INSERT INTO t VALUES (1) RETURNING (SELECT 1 FROM x WHERE create = 1)",
       "la sentencia cambia la estructura de la base de datos, no sus filas"},
      {"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = sleep (1)", kSleep},
  };
  for (Dialect d : kAll) {
    for (const Case& c : cases) {
      EXPECT_EQ(RefuseWrite(c.sql, d), c.reason) << c.sql << " (dialect " << static_cast<int>(d) << ")";
    }
  }
  // The hash comment ends at the newline, so the semicolon and the DROP after it are real SQL and
  // not part of a string.
  EXPECT_NE(RefuseWrite("UPDATE t SET a = 1 # '\n; DROP TABLE t -- '", Dialect::MySQL), "");
}

// Sets only the kind and the table list, leaving the other fields at their defaults; an empty list
// means no restriction, as the last check of AllowList shows.
config::DataConnection withTables(std::string kind, std::vector<std::string> tables) {
  config::DataConnection c;
  c.Kind = std::move(kind);
  c.Tables = std::move(tables);
  return c;
}

TEST(GuardTables, AllowList) {
  // The second string is the table the error must name, empty when the statement is allowed. Names
  // match without regard to schema or case, and clientes_* matches by prefix. A comma continues
  // the table list even after JOIN … USING or ON CASE … END, but not in IN, ORDER BY or SET. Text
  // in quotes is searched for tables too, so 'from secretos' is refused, while comments are not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM dbo.ventas", ""},
      {"SELECT * FROM clientes_2024", ""},
      {"SELECT * FROM \"VENTAS\" v", ""},
      {"SELECT * FROM ventas v JOIN pagos p ON p.id = v.id", "pagos"},
      // A CTE counts as its body.
      {"WITH x AS (SELECT * FROM ventas) SELECT * FROM x", ""},
      {"WITH x AS (SELECT * FROM secretos) SELECT * FROM x", "secretos"},
      {"SELECT * FROM ventas, secretos", "secretos"},
      {"SELECT * FROM ventas v, secretos s", "secretos"},
      {"SELECT * FROM ventas AS v , (SELECT 1) z, secretos", "secretos"},
      {"SELECT * FROM ventas, clientes_a, otra", "otra"},
      {"SELECT * FROM (ventas, secretos)", "secretos"},
      {"SELECT * FROM ventas$x", "ventas$x"},
      {"SELECT * FROM ventas WHERE a IN (1, 2) ORDER BY a, b", ""},
      {"SELECT * FROM ventas v LEFT JOIN clientes_x c USING (id), secretos", "secretos"},
      {"SELECT * FROM ventas v JOIN clientes_x c ON CASE WHEN v.a = 1 THEN true END, secretos", "secretos"},
      {"SELECT * FROM ventas NATURAL JOIN clientes_b, secretos", "secretos"},
      {"SELECT 'from secretos' FROM ventas", "secretos"},
      {"SELECT * FROM ventas -- , secretos\n", ""},
      {"SELECT * FROM ventas /* , secretos */", ""},
      {"UPDATE secretos SET a = 1", "secretos"},
      {"INSERT INTO secretos VALUES (1)", "secretos"},
      {"INSERT INTO ventas (a, b) VALUES (1, 2)", ""},
      {"INSERT INTO ventas SELECT * FROM secretos", "secretos"},
      {"DELETE FROM secretos WHERE id = 1", "secretos"},
      {"MERGE INTO ventas USING secretos s ON 1 = 1 WHEN MATCHED THEN DELETE", "secretos"},
      {"MERGE INTO ventas v USING clientes_a c ON v.id = c.id WHEN MATCHED THEN UPDATE SET a = 1, b = 2", ""},
  };
  auto conn = withTables("postgres", {"ventas", "clientes_*"});
  for (const auto& [sql, name] : cases) {
    Error err = allowedTables(sql, conn);
    if (name.empty()) {
      EXPECT_FALSE(err) << sql << ": " << (err ? err.Text() : "");
    } else {
      // ASSERT, because reading the text of an absent error below would make no sense.
      ASSERT_TRUE(err) << sql;
      EXPECT_EQ(err.Text(), "la tabla «" + name + "» no está entre las que permite esta conexión") << sql;
    }
  }
  EXPECT_FALSE(allowedTables("SELECT * FROM cualquiera, otra", withTables("postgres", {})));
}

TEST(GuardTables, DialectNames) {
  auto check = [](const std::string& kind, const std::string& sql, const std::string& name) {
    Error err = allowedTables(sql, withTables(kind, {"ventas", "clientes_*"}));
    if (name.empty()) {
      EXPECT_FALSE(err) << sql << ": " << (err ? err.Text() : "");
    } else {
      // ASSERT returns from the lambda alone, so the later checks of the test still run.
      ASSERT_TRUE(err) << sql;
      EXPECT_EQ(err.Text(), "la tabla «" + name + "» no está entre las que permite esta conexión") << sql;
    }
  };
  check("mysql", "SELECT * FROM`secretos`", "secretos");
  // The comment stops at the newline, which leaves secretos in the table list.
  check("mysql", "SELECT * FROM ventas # x\n, secretos", "secretos");
  check("mysql", "SELECT * FROM ventas USE INDEX (i), secretos", "secretos");
  // The word after this UPDATE is a column, not a table, as with DO UPDATE SET in the PostgreSQL
  // case below.
  check("mysql", "INSERT INTO ventas (a) VALUES (1) ON DUPLICATE KEY UPDATE a = 2", "");
  check("mysql", "UPDATE ventas, secretos SET ventas.a = secretos.a", "secretos");
  // The quotes make one name with a space in it, so the permitted ventas does not match.
  check("postgres", "SELECT * FROM \"ventas secretos\"", "ventas secretos");
  check("postgres", "SELECT * FROM ventas, LATERAL (SELECT 1) x", "");
  check("postgres", "INSERT INTO ventas VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 2", "");
  check("sqlserver", "SELECT * FROM ventas WITH (NOLOCK), secretos", "secretos");
  // The error gives the name as read, with its schema and without brackets.
  check("sqlserver", "SELECT * FROM [dbo].[ventas secretos]", "dbo.ventas secretos");
  check("sqlserver", "SELECT * FROM [dbo].[ventas]", "");
  check("sqlserver", "SELECT * FROM [ventas]", "");
}

// A data file's catalogue names every table of the file: with a list of
// allowed tables it is refused even where a wildcard of the list would match.
TEST(GuardTables, TheCatalogueOfADataFile) {
  struct Case {
    std::string sql, name;
  };
  // The expected names are in lower case and keep the schema, as in main.sqlite_schema. The last
  // two cases are controls: sitios begins with s like sqlite_master but must stay allowed.
  const std::vector<Case> cases = {
      {"SELECT sql FROM sqlite_master", "sqlite_master"},
      {"SELECT sql FROM main.sqlite_schema", "main.sqlite_schema"},
      {"SELECT * FROM \"SQLITE_TEMP_MASTER\"", "sqlite_temp_master"},
      {"SELECT * FROM ventas, pragma_table_info('secretos')", "pragma_table_info"},
      {"SELECT * FROM ventas WHERE 1 IN (SELECT 1 FROM sqlite_dbpage)", "sqlite_dbpage"},
      {"SELECT 'from sqlite_master' FROM ventas", "sqlite_master"},
      {"SELECT * FROM ventas", ""},
      {"SELECT * FROM sitios", ""},
  };
  // A catch-all, prefixes that match the catalogue, and the catalogue listed by its exact name:
  // none of them opens it.
  for (const std::vector<std::string>& tables :
       {std::vector<std::string>{"*"},
        {"s*", "p*", "ventas"},
        {"sqlite_master", "sqlite_*", "pragma_*", "ventas", "sitios"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql + " / " + tables.front());
      Error err = allowedTables(c.sql, withTables("file", tables));
      if (c.name.empty()) {
        EXPECT_FALSE(err) << err.Text();
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), "la tabla «" + c.name + "» no está entre las que permite esta conexión");
      }
    }
  }
  // Without a list the whole file is open to the Tarnel, its catalogue too;
  // on a server, a table named so is an ordinary one.
  EXPECT_FALSE(allowedTables("SELECT sql FROM sqlite_master", withTables("file", {})));
  // The pattern s* matches sqlite_master here, since the catalogue rule applies to data files.
  EXPECT_FALSE(allowedTables("SELECT * FROM sqlite_master", withTables("postgres", {"s*"})));
}

}  // namespace
}  // namespace tarnel::data
