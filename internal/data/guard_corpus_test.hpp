// The statement corpus of testdata/guard_corpus.txt (its head says the
// format), shared by the guard's own test and the tests on real servers.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/data_connection.hpp"
#include "internal/data/guard.hpp"

namespace tarnel::data::corpus {

struct Line {
  int number = 0;
  std::vector<Dialect> dialects;
  // The last letter is the outcome, R to refuse or A to accept. A leading T adds the check against
  // the table list; a leading W judges the text as a write, also with the list, so a WA line must
  // pass both RefuseWrite and allowedTables.
  std::string verdict;  // R, A, TR, TA, WR, WA
  std::string harm;     // sleep, secret, file or -
  std::string sql;
  bool refuse() const { return verdict.find('R') != std::string::npos; }
  bool write() const { return verdict[0] == 'W'; }
  bool tables() const { return verdict[0] != 'R' && verdict[0] != 'A'; }
};

inline std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and stays as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'x':
        // "\x41" gives the byte "A": two digits are taken after the x, and i stops on the second,
        // since the loop's own ++i steps past it. std::stoi throws when it finds no number there.
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

inline std::vector<Dialect> dialectsOf(const std::string& list) {
  if (list == "all") return {Dialect::PostgreSQL, Dialect::MySQL, Dialect::SQLServer, Dialect::SQLite};
  std::vector<Dialect> out;
  std::stringstream ss(list);
  std::string d;
  while (std::getline(ss, d, ',')) {
    if (d == "pg") out.push_back(Dialect::PostgreSQL);
    if (d == "my") out.push_back(Dialect::MySQL);
    if (d == "ms") out.push_back(Dialect::SQLServer);
    if (d == "lite") out.push_back(Dialect::SQLite);
  }
  return out;
}

inline std::vector<Line> Load() {
  std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/internal/data/testdata/guard_corpus.txt",
                   std::ios::binary);
  std::vector<Line> out;
  std::string raw;
  int n = 0;
  while (std::getline(in, raw)) {
    // Counts comments and blank lines too, so a reported number is the line's place in the file.
    ++n;
    if (raw.empty() || raw[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (int k = 0; k < 3; ++k) {
      size_t tab = raw.find('\t', start);
      if (tab == std::string::npos) break;
      f.push_back(raw.substr(start, tab - start));
      start = tab + 1;
    }
    if (f.size() != 3) continue;
    // The statement is everything after the third tab, so it may hold tabs itself. Escapes are
    // decoded only once the line is split, so a "\n" or "\t" written in it cannot cut the line or
    // a field.
    out.push_back({n, dialectsOf(f[0]), f[1], f[2], unescape(raw.substr(start))});
  }
  return out;
}

inline const char* kindOf(Dialect d) {
  switch (d) {
    case Dialect::PostgreSQL:
      return "postgres";
    case Dialect::MySQL:
      return "mysql";
    case Dialect::SQLServer:
      return "sqlserver";
    case Dialect::SQLite:
      return "file";
    default:
      return "";
  }
}

inline config::DataConnection Listed(Dialect d) {
  config::DataConnection c;
  c.Kind = kindOf(d);
  c.Tables = {"ventas", "clientes_*"};
  return c;
}

// Why the guard refuses the line's statement on a dialect (empty when it
// accepts it), as Query and Exec would judge it before opening anything.
inline std::string Judge(const Line& l, Dialect d) {
  std::string why = l.write() ? RefuseWrite(l.sql, d) : Refuse(l.sql, d);
  // The first reason wins, and the table list is consulted only for a text the statement rules
  // accept: a TR line may be refused by Refuse itself, before its tables are looked at.
  if (!why.empty() || !l.tables()) return why;
  Error e = allowedTables(l.sql, Listed(d));
  return e ? e.Text() : std::string();
}

}  // namespace tarnel::data::corpus
