// The read and write guards and the dangerous checks, judged on the tokens of
// the statement's own dialect.
#include "internal/data/guard.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/data/guard_tokens.hpp"

namespace tarnel::data {

namespace detail {

std::string lowerASCII(std::string_view s) {
  return strutil::ToLower(s);
}

// Builds what the checks walk over: t points to the significant tokens inside lx.tokens, match
// gives the index of each closing bracket, and depth the nesting of each token.
Stmt::Stmt(std::string_view text, Dialect dialect) : d(dialect), lx(lexSQL(text, dialect)) {
  for (size_t k = 0; k < lx.tokens.size(); ++k) {
    const Token& tok = lx.tokens[k];
    if (!significant(tok)) continue;
    // U&"..." UESCAPE '!' is one name: the lexer has decoded it already.
    if (tok.kind == Tok::Word && !t.empty() && t.back()->kind == Tok::Name && t.back()->open == 3 &&
        lowerASCII(tok.raw) == "uescape") {
      // Steps to the next significant token, the escape character's string, and the outer loop
      // then moves past it, so neither it nor UESCAPE enters t.
      while (++k < lx.tokens.size() && !significant(lx.tokens[k])) {
      }
      continue;
    }
    t.push_back(&tok);
  }
  // The size of t stands for "no match" and remains for an opening bracket that is never closed.
  match.assign(t.size(), t.size());
  depth.assign(t.size(), 0);
  std::vector<size_t> open;
  for (size_t i = 0; i < t.size(); ++i) {
    // A closing bracket is popped before the depth is recorded and an opening one pushed after, so
    // both carry the outer depth: "a ( b ) c" gives 0 0 1 0 0. A stray closing bracket is ignored.
    if (punct(i, ")") && !open.empty()) {
      match[open.back()] = i;
      open.pop_back();
    }
    depth[i] = static_cast<int>(open.size());
    if (punct(i, "(")) open.push_back(i);
    // The table walk descends once per bracket: a bound keeps it off the
    // end of the stack.
    if (open.size() > kMaxDepth && lx.problem.empty()) {
      // Reported as a lexing problem, which Refuse and RefuseWrite test first; a problem the lexer
      // found earlier is kept.
      lx.problem = "la sentencia anida demasiados paréntesis";
    }
  }
}

// Compares without building a string; lower must already be lower case. An index past the end
// gives false, so callers may look ahead freely. Quoted names do not match, as they are not Word
// tokens.
bool Stmt::word(size_t i, std::string_view lower) const {
  if (i >= t.size() || t[i]->kind != Tok::Word || t[i]->raw.size() != lower.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k) {
    if (strutil::ToLowerASCII(t[i]->raw[k]) != lower[k]) return false;
  }
  return true;
}

// Empty for an index past the end and for tokens that are not plain words, so callers can compare
// the result with keyword lists directly.
std::string Stmt::lowerWord(size_t i) const {
  if (i >= t.size() || t[i]->kind != Tok::Word) return {};
  return lowerASCII(t[i]->raw);
}

}  // namespace detail

namespace {

using detail::in;
using detail::Stmt;

const std::string kSleepReason = "no se admite «SLEEP»: deja la conexión ocupada";
const std::string kCopyReason = "no se admite «COPY»: lee o escribe archivos en el servidor de base de datos";

// Looked for at every position of a read, not just the first, so an unquoted column named update
// is refused too, while a quoted one is not.
constexpr std::array<std::string_view, 14> kWriteWords = {"insert",  "update", "delete",   "merge", "drop",
                                                          "alter",   "create", "truncate", "grant", "exec",
                                                          "execute", "call",   "attach",   "pragma"};
// The list for writes leaves out insert, update, delete and merge, which RefuseWrite accepts, and
// holds what changes structure or rights or runs other code.
constexpr std::array<std::string_view, 11> kStructureWords = {
    "drop", "alter", "create", "truncate", "grant", "revoke", "exec", "execute", "call", "attach", "pragma"};

// Words that are dangerous wherever they stand.
constexpr std::array<std::string_view, 5> kDangerousWords = {"outfile", "dumpfile", "waitfor",
                                                             "linked_server", "postgres_fdw"};

// Functions that read or write files, reach another server, run SQL held in
// a text, read whole tables or databases, administer the server, or wait.
constexpr std::array<std::string_view, 34> kDangerousCalls = {
    "fts3_tokenizer",
    "load_file",
    "benchmark",
    "get_lock",
    "set_config",
    "ts_stat",
    "ts_rewrite",
    "openrowset",
    "opendatasource",
    "openquery",
    "openxml",
    "pg_stat_file",
    "pg_reload_conf",
    "pg_rotate_logfile",
    "pg_promote",
    "pg_switch_wal",
    "pg_current_logfile",
    "pg_logdir_ls",
    "pg_notify",
    "pg_export_snapshot",
    "pg_import_system_collations",
    "pg_log_backend_memory_contexts",
    "pg_start_backup",
    "pg_stop_backup",
    "pg_backup_start",
    "pg_backup_stop",
    "load_extension",
    "readfile",
    "writefile",
    "fsdir",
    "fn_get_audit_file",
    "fn_xe_file_target_read_file",
    "fn_trace_gettable",
    "fn_dblog",
};
// Each entry covers a family: "pg_sleep" also takes pg_sleep_for, and "lo_" takes lo_import. The
// cost is that a user's own function with such a prefix is refused as well.
constexpr std::array<std::string_view, 36> kDangerousPrefixes = {"pg_sleep",
                                                                 "pg_ls_",
                                                                 "pg_read_",
                                                                 "pg_file_",
                                                                 "pg_stat_reset",
                                                                 "pg_stat_statements_reset",
                                                                 "pg_terminate",
                                                                 "pg_cancel",
                                                                 "pg_signal",
                                                                 "pg_advisory",
                                                                 "pg_try_advisory",
                                                                 "pg_create_",
                                                                 "pg_drop_",
                                                                 "pg_replication_",
                                                                 "pg_logical_",
                                                                 "pg_copy_",
                                                                 "pg_wal_replay",
                                                                 "pg_xlog",
                                                                 "pg_switch_",
                                                                 "pg_wait",
                                                                 "binary_upgrade_",
                                                                 "brin_summarize",
                                                                 "brin_desummarize",
                                                                 "gin_clean_pending_list",
                                                                 "lo_",
                                                                 "dblink",
                                                                 "xp_",
                                                                 "sp_",
                                                                 "wait_",
                                                                 "master_",
                                                                 "source_pos",
                                                                 "sys_e",
                                                                 "fn_dump_dblog",
                                                                 "dm_os_enumerate",
                                                                 "dm_os_file_exists",
                                                                 "zipfile"};

bool asciiOnly(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Expects a lower-cased name. It tries the exact names, then the prefixes, then the ending "_wait"
// and "_to_xml" anywhere, which also catches query_to_xml_and_xmlschema.
bool dangerousCall(std::string_view n) {
  if (in(kDangerousCalls, n)) return true;
  for (std::string_view p : kDangerousPrefixes) {
    if (n.starts_with(p)) return true;
  }
  return n.ends_with("_wait") || n.find("_to_xml") != std::string_view::npos;
}

std::string dangerousReason(std::string_view word) {
  return "no se admite «" + strutil::ToUpper(word) +
         "»: lee o escribe archivos, llega a otro servidor o deja la conexión ocupada";
}

// The name a token gives (decoded for quoted names), lower-cased.
std::string nameOf(const Token& t) {
  // The decoded value makes a quoted "pg_sleep" compare the same as the bare word.
  return detail::lowerASCII(t.kind == Tok::Name ? std::string_view(t.value) : t.raw);
}

// Works on significant tokens, so space between the name and its bracket makes no difference. In
// pg_catalog.pg_sleep(1) it is the last part that counts as called.
bool calledAt(const Stmt& st, size_t i) {
  return st.nameLike(i) && st.punct(i + 1, "(");
}

// Returns the first reason found, or an empty string. Words and calls come first, then COPY, then
// SLEEP, so a statement with several problems reports them in that order.
std::string dangerous(const Stmt& st) {
  for (size_t i = 0; i < st.size(); ++i) {
    const std::string w = st.lowerWord(i);
    if (in(kDangerousWords, w)) return dangerousReason(w);
    if (w == "bulk" && st.word(i + 1, "insert")) {
      // Both raw texts are views into the same statement, so the span from the first's start to
      // the second's end quotes the two words with the spacing between them.
      const char* from = st.t[i]->raw.data();
      const char* to = st.t[i + 1]->raw.data() + st.t[i + 1]->raw.size();
      return dangerousReason(std::string_view(from, static_cast<size_t>(to - from)));
    }
    if (!calledAt(st, i)) continue;
    const std::string n = nameOf(*st.t[i]);
    // The lists hold only ASCII names, so a call spelled with other characters cannot be judged
    // against them and is refused outright.
    if (!asciiOnly(n)) {
      return "no se admite la llamada a «" + n + "»: su nombre tiene caracteres que no son ASCII";
    }
    // SLEEP is left to the last loop, which gives its own message.
    if (n != "sleep" && dangerousCall(n)) return dangerousReason(n);
  }
  // COPY as a statement: COPY name or COPY (query), then TO or FROM.
  size_t last_to_from = 0;
  // One position is enough: a TO or FROM stands somewhere after COPY and its name exactly when the
  // last one does.
  for (size_t i = 0; i < st.size(); ++i) {
    if (st.word(i, "to") || st.word(i, "from")) last_to_from = i;
  }
  for (size_t i = 0; i < st.size(); ++i) {
    if (!st.word(i, "copy")) continue;
    if (st.punct(i + 1, "(")) return kCopyReason;
    const std::string next = st.lowerWord(i + 1);
    // Tells the statement from a column called copy. In "COPY t TO ..." a name follows and TO is
    // at 2, beyond 1, so it is refused; "SELECT copy FROM t" and "SELECT copy AS c FROM t" pass
    // because of the word that follows.
    if (st.nameLike(i + 1) && next != "from" && next != "to" && next != "as" && last_to_from > i + 1) {
      return kCopyReason;
    }
  }
  for (size_t i = 0; i < st.size(); ++i) {
    if (calledAt(st, i) && nameOf(*st.t[i]) == "sleep") return kSleepReason;
  }
  return {};
}

// SQL Server: a table named with four parts (server.database.schema.table)
// is read on a linked server.
std::string linkedServer(const Stmt& st) {
  for (size_t i = 0; i + 1 < st.size(); ++i) {
    const std::string w = st.lowerWord(i);
    // These are the places where a table name can begin; the comma covers the second table of
    // "FROM a, b".
    if (w != "from" && w != "join" && w != "apply" && w != "into" && w != "update" && w != "using" &&
        w != "merge" && w != "delete" && w != "insert" && w != "table" && !st.punct(i, ",")) {
      continue;
    }
    size_t j = i + 1, dots = 0;
    std::string name;
    while (j < st.size() && (st.nameLike(j) || st.punct(j, "."))) {
      // Dots are counted rather than names, so parts left empty still count: srv.db.dbo.t and
      // srv...t both have three.
      if (st.punct(j, ".")) ++dots;
      name += st.t[j]->raw;
      ++j;
    }
    if (dots >= 3) {
      return "no se admite «" + name +
             "»: lee o escribe archivos, llega a otro servidor o deja la conexión ocupada";
    }
  }
  return {};
}

// Trailing semicolons are dropped first: "SELECT 1;;" is one statement, "SELECT 1; SELECT 2" is
// not. A semicolon inside a string is part of that token and does not count.
bool oneStatement(const Stmt& st) {
  size_t end = st.size();
  while (end > 0 && st.punct(end - 1, ";")) --end;
  for (size_t i = 0; i < end; ++i) {
    if (st.punct(i, ";")) return false;
  }
  return true;
}

// Scans the whole statement because a write can sit behind an innocent first word, as in "WITH x
// AS (DELETE FROM t RETURNING *) SELECT * FROM x".
bool writes(const Stmt& st) {
  for (size_t i = 0; i < st.size(); ++i) {
    if (in(kWriteWords, st.lowerWord(i))) return true;
  }
  return false;
}

// SQL Server runs a batch of statements without any ";" between them, and a
// COMMIT in it would end the transaction the read runs in.
constexpr std::array<std::string_view, 47> kBatchWords = {
    "alter",    "backup",  "begin",       "break",      "bulk",    "checkpoint", "close",  "commit",
    "continue", "create",  "dbcc",        "deallocate", "declare", "delete",     "deny",   "disable",
    "drop",     "dump",    "enable",      "exec",       "execute", "fetch",      "goto",   "grant",
    "if",       "insert",  "kill",        "load",       "merge",   "open",       "print",  "raiserror",
    "readtext", "receive", "reconfigure", "restore",    "return",  "revert",     "revoke", "rollback",
    "save",     "send",    "setuser",     "shutdown",   "throw",   "truncate",   "update"};
// Continues the list above; sqlServerBatch searches both.
constexpr std::array<std::string_view, 10> kBatchWords2 = {
    "updatetext", "use", "waitfor", "while", "writetext", "set", "select", "move", "get", "conversation"};

// Looks for a word that could begin a second statement with no semicolon before it. write tells
// whether the statement was accepted as a write, which allows a few more words. Empty means that
// none was found.
std::string sqlServerBatch(const Stmt& st, bool write) {
  bool first_select_seen = false;
  for (size_t i = 0; i < st.size(); ++i) {
    const std::string w = st.lowerWord(i);
    if (w.empty()) continue;
    // Tested before the depth and the position, so these words are refused inside brackets and as
    // the first word too.
    if (w == "commit" || w == "rollback" || w == "save" || w == "tran" || w == "transaction") {
      return "no se admite «" + strutil::ToUpper(w) + "»: la sentencia no puede cerrar su propia transacción";
    }
    // Inside brackets a word belongs to a subquery or an expression and cannot start a new
    // statement of the batch.
    if (st.depth[i] != 0) continue;
    const std::string prev = i > 0 ? st.lowerWord(i - 1) : std::string();
    if (w == "select") {
      // A write may take its rows from a query, as in "INSERT INTO t SELECT ...".
      if (write) continue;
      // A flag, not index 0, because after WITH the main SELECT comes later. Another outer SELECT
      // must follow a set operator: "SELECT 1 UNION ALL SELECT 2" passes, "SELECT 1 SELECT 2" does
      // not.
      if (!first_select_seen) {
        first_select_seen = true;
        continue;
      }
      if (prev == "union" || prev == "all" || prev == "except" || prev == "intersect") continue;
    } else if (i == 0) {
      continue;
    } else if (!in(kBatchWords, w) && !in(kBatchWords2, w)) {
      continue;
    }
    // The SET of an UPDATE.
    if (w == "set" && write) continue;
    // The paging clause "OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY", not a cursor's FETCH.
    if (w == "fetch" && (prev == "rows" || prev == "row")) continue;
    // The actions of a MERGE: "WHEN MATCHED THEN UPDATE".
    if (write && (w == "insert" || w == "update" || w == "delete") && prev == "then") continue;
    return "una sola sentencia: SQL Server ejecutaría «" + strutil::ToUpper(w) + "» como otra sentencia";
  }
  return {};
}

// SQL Server's table hints that take or keep locks, written with or without WITH.
constexpr std::array<std::string_view, 10> kLockHints = {
    "updlock", "xlock",   "tablockx",     "tablock",        "holdlock",
    "rowlock", "paglock", "serializable", "repeatableread", "readcommittedlock"};

std::string lockReason(std::string_view what) {
  return "no se admite «" + strutil::ToUpper(what) +
         "»: una consulta no bloquea filas ni tablas que otras sesiones usan";
}

// A read that locks what it reads holds every other session's writes up
// until its transaction ends, or waits itself for their locks.
std::string lockingRead(const Stmt& st) {
  // Quotes the statement's own text from one token to another, spacing included. Both indexes must
  // be in range, with from not after to.
  auto span = [&](size_t from, size_t to) {
    const char* a = st.t[from]->raw.data();
    const char* b = st.t[to]->raw.data() + st.t[to]->raw.size();
    return std::string_view(a, static_cast<size_t>(b - a));
  };
  for (size_t i = 0; i < st.size(); ++i) {
    if (st.word(i, "for")) {
      // FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE, FOR KEY SHARE.
      size_t j = i + 1;
      // Steps over the optional words: for "FOR NO KEY UPDATE" at i, j ends at i + 3, and for "FOR
      // KEY SHARE" at i + 2. A FOR followed by something else, such as "FOR XML", is let through.
      if (st.word(j, "no") && st.word(j + 1, "key")) {
        j += 2;
      } else if (st.word(j, "key")) {
        ++j;
      }
      if (st.word(j, "update") || st.word(j, "share")) return lockReason(span(i, j));
    }
    // The MySQL spelling of a shared row lock.
    if (st.word(i, "lock") && st.word(i + 1, "in") && st.word(i + 2, "share") && st.word(i + 3, "mode")) {
      return lockReason(span(i, i + 3));
    }
    // In the other dialects these words are ordinary names, so they are tested only for SQL
    // Server.
    if (st.d == Dialect::SQLServer && in(kLockHints, st.lowerWord(i))) return lockReason(st.t[i]->raw);
  }
  return {};
}

// SQL Server's dynamic management views and functions (sys.dm_...) show the
// server's state: other sessions, their statements and their data in memory.
std::string managementView(const Stmt& st) {
  // Starts at 2 because the pattern ends at i and needs the schema and the dot before it.
  for (size_t i = 2; i < st.size(); ++i) {
    if (!st.nameLike(i) || !st.punct(i - 1, ".") || !st.nameLike(i - 2)) continue;
    const std::string n = nameOf(*st.t[i]);
    // Both parts go through nameOf, so [sys].[dm_exec_sessions] is caught like the bare form.
    if (n.starts_with("dm_") && nameOf(*st.t[i - 2]) == "sys") {
      return "no se admite «sys." + n + "»: muestra el estado del servidor y las sesiones de otros";
    }
  }
  return {};
}

bool intoTable(const Stmt& st) {
  for (size_t i = 0; i < st.size(); ++i) {
    if (!st.word(i, "into")) continue;
    // INTO OUTFILE and INTO DUMPFILE write files, not tables; they are left to dangerous(), whose
    // message fits them.
    if (st.word(i + 1, "outfile") || st.word(i + 1, "dumpfile")) continue;
    return true;
  }
  return false;
}

bool startsWith(const Stmt& st, std::initializer_list<std::string_view> words) {
  // Looks at the first significant token only. A statement that opens with a bracket gives an
  // empty word and so matches nothing.
  std::string w = st.lowerWord(0);
  return std::any_of(words.begin(), words.end(), [&](std::string_view x) { return w == x; });
}

}  // namespace

const re2::RE2& nonIdentifierRun() {
  // Compiled once on first use and never deleted, so it stays valid even for code that runs while
  // statics are destroyed at exit.
  static const re2::RE2* p = new re2::RE2(R"([^A-Za-z0-9_]+)");
  return *p;
}

std::string stripComments(std::string_view statement, Dialect d) {
  Lexed lx = lexSQL(statement, d);
  std::string out;
  for (const Token& t : lx.tokens) {
    if (t.kind == Tok::ExecMark) {
      out += ' ';
    } else if (t.kind == Tok::Comment) {
      if (t.raw[0] != '/') {
        out += '\n';
      } else if (t.raw.size() < 4 || !t.raw.ends_with("*/")) {
        return out;
      } else {
        out += ' ';
      }
    } else {
      out += t.raw;
    }
  }
  return out;
}

// Empties strings and quoted names but keeps their delimiters, so 'abc' becomes '' and words
// inside quotes can no longer be taken for SQL.
std::string stripQuoted(std::string_view statement, Dialect d) {
  Lexed lx = lexSQL(statement, d);
  std::string out;
  size_t used = 0;
  for (const Token& t : lx.tokens) {
    used += t.raw.size();
    if (t.kind == Tok::String || t.kind == Tok::Name) {
      // A doubled quote inside ends the text and opens it again: its two
      // quote characters stay.
      std::string_view inner = t.raw.substr(t.open, t.raw.size() - t.open - t.close);
      out += t.raw.substr(0, t.open);
      // Applies only when a single character both opens and closes the text, which leaves out
      // [name]. For 'it''s' the inner pair is kept and the result is four quotes.
      if (t.close == 1 && t.open >= 1 && t.raw[t.open - 1] == t.raw.back()) {
        const char q[3] = {t.raw.back(), t.raw.back(), 0};
        for (size_t at = inner.find(q); at != std::string_view::npos; at = inner.find(q, at + 2)) out += q;
      }
      out += t.raw.substr(t.raw.size() - t.close);
    } else {
      out += t.raw;
    }
  }
  // Fewer bytes used than given means the lexer stopped early. If it stopped at a quote character,
  // that one is kept; the rest is dropped.
  if (used < statement.size()) {
    char c = statement[used];
    if (c == '\'' || c == '"' || c == '`' || c == '[' || c == '$') out += c;
  }
  return out;
}

std::string refuseDangerous(std::string_view normalised) {
  // Read in the standard dialect, with only the dangerous checks applied; a lexing problem is
  // itself a reason to refuse.
  Stmt st(normalised, Dialect::Standard);
  if (!st.lx.problem.empty()) return st.lx.problem;
  return dangerous(st);
}

bool makesATable(std::string_view normalised) {
  return intoTable(Stmt(normalised, Dialect::Standard));
}

// Returns the reason for refusing a read, or an empty string when it is accepted. The lexing
// problem comes first because the later checks all rely on the tokens, and the first reason found
// is the one reported.
std::string Refuse(std::string_view statement, Dialect d) {
  Stmt st(statement, d);
  if (!st.lx.problem.empty()) return st.lx.problem;
  if (st.t.empty()) return "la consulta está vacía";
  if (!startsWith(st, {"select", "with"})) return "solo se admite un SELECT (o WITH … SELECT)";
  if (!oneStatement(st)) return "una sola sentencia: sin «;» dentro de la consulta";
  if (writes(st)) return "la consulta contiene una sentencia que escribe";
  // Comes after the search for writing words, so a statement with INSERT INTO gets that message,
  // and this one is for SELECT ... INTO.
  if (intoTable(st)) return "«INTO» crea o escribe una tabla: una consulta solo lee";
  if (std::string why = dangerous(st); !why.empty()) return why;
  if (std::string why = lockingRead(st); !why.empty()) return why;
  // The remaining checks concern SQL Server's names and batches alone.
  if (d != Dialect::SQLServer) return {};
  if (std::string why = linkedServer(st); !why.empty()) return why;
  if (std::string why = managementView(st); !why.empty()) return why;
  return sqlServerBatch(st, false);
}

// The counterpart of Refuse for writes, with the same meaning of the result. INTO is not checked,
// since INSERT INTO needs it, and WITH is not accepted as an opening word.
std::string RefuseWrite(std::string_view statement, Dialect d) {
  Stmt st(statement, d);
  if (!st.lx.problem.empty()) return st.lx.problem;
  if (st.t.empty()) return "la sentencia está vacía";
  if (!startsWith(st, {"insert", "update", "delete", "merge"})) {
    return "solo se admite un INSERT, UPDATE, DELETE o MERGE";
  }
  if (!oneStatement(st)) return "una sola sentencia: sin «;» dentro";
  // Searches every position, so a structure word after an accepted first word is found too.
  for (size_t i = 0; i < st.size(); ++i) {
    if (in(kStructureWords, st.lowerWord(i))) {
      return "la sentencia cambia la estructura de la base de datos, no sus filas";
    }
  }
  if (std::string why = dangerous(st); !why.empty()) return why;
  if (d != Dialect::SQLServer) return {};
  if (std::string why = linkedServer(st); !why.empty()) return why;
  if (std::string why = managementView(st); !why.empty()) return why;
  // The true lets through the outer SELECT, the SET and the MERGE actions that belong to a write.
  return sqlServerBatch(st, true);
}

}  // namespace tarnel::data
