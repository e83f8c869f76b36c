// The statement guard: every SQL text the Tarnel sends is judged here before a
// connection is opened, and once more as bound, the text the server receives.
// The statement is cut into tokens by its database's own rules (blanks,
// comments, quotes, escapes, names with their escapes decoded), and a fixed
// list of rules runs over those tokens in a fixed order; the first rule that
// fails gives a reason in Spanish.
//
// Quoting and comments differ between database servers (backslash escapes and
// "#" comments in MySQL, dollar quotes and nested comments in PostgreSQL,
// bracketed names and batches without ";" in SQL Server...). Text read with
// the wrong rules could hide a call from the guard that the server then runs,
// so every function takes the dialect of the connection, and a construct
// whose meaning depends on server settings, or that the guard cannot
// classify, is refused rather than guessed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/data_connection.hpp"

namespace re2 {
class RE2;
}

namespace tarnel::data {

// How statement text is read. Standard is the plain form (single and double
// quotes, "--" and "/* */" comments, backslashes without meaning), used for
// kinds that no database serves.
enum class Dialect { Standard, MySQL, PostgreSQL, SQLServer, SQLite };

// The dialect of a connection kind ("mysql", "postgres", "sqlserver", "file").
Dialect DialectOf(std::string_view kind);

// The reason a read is refused, or empty when it is accepted.
std::string Refuse(std::string_view statement, Dialect d = Dialect::Standard);
// The reason a write is refused, or empty when it is accepted.
std::string RefuseWrite(std::string_view statement, Dialect d = Dialect::Standard);
// The reason of the first dangerous construct in an already normalised text
// (file access, other servers, calls that keep the connection busy), or empty.
std::string refuseDangerous(std::string_view normalised);
// True when a normalised read selects INTO a table (INTO OUTFILE and INTO
// DUMPFILE are left to refuseDangerous).
bool makesATable(std::string_view normalised);

// The statement without its comments. On MySQL the body of an executable
// comment ("/*!50000 ... */") stays, since the server runs it.
std::string stripComments(std::string_view statement, Dialect d = Dialect::Standard);
// The statement with the contents of every quoted text removed (the quote
// characters stay; an unclosed quote drops the rest of the text).
std::string stripQuoted(std::string_view statement, Dialect d = Dialect::Standard);

// Nothing when every table the statement reads from is allowed by the
// connection's Tables list (an empty list allows all), else an error naming
// the first table that is not. The dialect is the connection's.
Error allowedTables(std::string_view statement, const config::DataConnection& conn);

// The run of characters that are not ASCII letters, digits or "_" (the
// identifier form of data-file tables and columns is built with it).
const re2::RE2& nonIdentifierRun();

// ---- The lexer shared by the guard, the allow-list and parameter binding ----

enum class Tok : uint8_t {
  Word,      // a bare word: keyword or name (value: as written)
  Name,      // a quoted name (value: decoded; on MySQL also a double-quoted text)
  String,    // a quoted text (value: its contents as written)
  Number,    // a number, or a positional parameter ("$1", "?")
  Punct,     // one operator or punctuation character ("::" is one)
  Blank,     // blanks between tokens
  Comment,   // a line comment (with its line end) or a block comment
  ExecMark,  // MySQL: the opening "/*!NNNNN" or the closing "*/" of an executable comment
};

struct Token {
  Tok kind = Tok::Punct;
  std::string_view raw;  // the bytes of the statement
  std::string value;
  uint16_t open = 0;   // length of the opening delimiter (quotes)
  uint16_t close = 0;  // length of the closing delimiter; 0 when unclosed
};

struct Lexed {
  std::vector<Token> tokens;  // in text order, covering the whole text
  std::string problem;        // a refusal reason when the text cannot be read safely
};

// Cuts the statement into tokens by the dialect's own rules for blanks,
// comments, quotes, escapes and names (PostgreSQL's U&"..." names decoded).
Lexed lexSQL(std::string_view statement, Dialect d);

// True for the tokens the statement's meaning is made of (not blanks,
// comments or executable-comment marks).
inline bool significant(const Token& t) {
  return t.kind != Tok::Blank && t.kind != Tok::Comment && t.kind != Tok::ExecMark;
}

}  // namespace tarnel::data
