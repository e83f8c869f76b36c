// The read and write guards, the dangerous checks and the table allow-list.
#include "internal/data/guard.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strutil.hpp"

namespace tarnel::data {

namespace {

struct Patterns {
  re2::RE2 write_words{
      R"((?i)\b(insert|update|delete|merge|drop|alter|create|truncate|grant|exec|execute|call|attach|pragma)\b)"};
  re2::RE2 dangerous{
      R"((?i)\b(outfile|dumpfile|load_file|pg_read_file|pg_read_binary_file|pg_ls_dir|pg_stat_file|lo_import|lo_export|openrowset|opendatasource|openquery|openxml|bulk\s+insert|dblink|dblink_connect|postgres_fdw|linked_server|xp_[a-z0-9_]+|sp_[a-z0-9_]+|pg_sleep|waitfor|benchmark)\b)"};
  re2::RE2 copy{R"((?i)\bcopy\b[\s\S]*\b(to|from)\b)"};
  re2::RE2 into{R"((?i)\binto\s+([`"\[]?)([a-z0-9_]+))"};
  re2::RE2 sleep{R"((?i)\bsleep\s*\()"};
  re2::RE2 table{R"((?i)\b(?:from|join)\s+([\w.\[\]`"]+))"};
  re2::RE2 non_identifier{R"([^A-Za-z0-9_]+)"};
  re2::RE2 structure{R"((?i)\b(drop|alter|create|truncate|grant|revoke|exec|execute|call|attach|pragma)\b)"};
  // Where the allow-list looks for the names a statement reads or writes.
  re2::RE2 table_keyword{R"((?i)\b(from|join|into|update|using)\b)"};
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trimBlanks(std::string_view s) {
  return strutil::Trim(s, kBlanks);
}

bool closedBlock(std::string_view c) {
  return c.size() >= 4 && c.substr(c.size() - 2) == "*/";
}

bool wordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string joinWithoutComments(const Lexed& lx, Dialect d) {
  std::string out;
  for (const Piece& p : lx.pieces) {
    switch (p.kind) {
      case Span::Code:
      case Span::String:
      case Span::Ident:
        out += p.text;
        break;
      case Span::ExecMark:
        out += ' ';
        break;
      case Span::Comment:
        if (p.text[0] != '/') {
          out += '\n';
          break;
        }
        if (!closedBlock(p.text)) return out;
        if (d == Dialect::Standard && p.text[2] == '!') {
          std::string_view body = p.text.substr(3, p.text.size() - 5);
          size_t k = 0;
          while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k;
          out += ' ';
          out += body.substr(k);
          out += ' ';
        } else {
          out += ' ';
        }
        break;
    }
  }
  return out;
}

// With keep_names, quoted names stay readable (their other characters as
// blanks): a name in quotes can still be a function that the server calls.
std::string withoutQuoted(std::string_view s, Dialect d, bool keep_names) {
  Lexed lx = lexSQL(s, d, false);
  std::string out;
  out.reserve(s.size());
  for (const Piece& p : lx.pieces) {
    if (p.kind == Span::Code || p.kind == Span::Comment || p.kind == Span::ExecMark) {
      out += p.text;
      continue;
    }
    if (keep_names && p.kind == Span::Ident) {
      out += ' ';
      std::string_view inner = p.text.substr(p.open, p.text.size() - p.open - p.close);
      for (char c : inner) out += wordChar(static_cast<unsigned char>(c)) ? c : ' ';
      out += ' ';
      continue;
    }
    out += p.text.substr(0, p.open);
    if (p.close == 0) return out;
    out += p.text.substr(p.text.size() - p.close);
  }
  return out;
}

bool oneStatement(std::string_view q) {
  size_t end = q.find_last_not_of("; \t\r\n");
  std::string_view body = end == std::string_view::npos ? std::string_view{} : q.substr(0, end + 1);
  return body.find(';') == std::string_view::npos;
}

struct Normalised {
  std::string problem;  // a reason found while reading the text
  std::string text;     // comments removed, trimmed
  std::string quoted;   // and the contents of quotes removed
  std::string named;    // as quoted, with quoted names kept readable
};

Normalised normalise(std::string_view statement, Dialect d) {
  Normalised n;
  Lexed lx = lexSQL(statement, d, true);
  if (!lx.problem.empty()) {
    n.problem = lx.problem;
    return n;
  }
  n.text = std::string(trimBlanks(joinWithoutComments(lx, d)));
  n.quoted = withoutQuoted(n.text, d, false);
  n.named = withoutQuoted(n.text, d, true);
  return n;
}

bool startsWithWord(std::string_view text, std::initializer_list<std::string_view> words) {
  std::string head = strutil::ToLower(text.substr(0, 6));
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return head.starts_with(w); });
}

std::string dangerousIn(const Normalised& n) {
  std::string r = refuseDangerous(n.quoted);
  return r.empty() ? refuseDangerous(n.named) : r;
}

// ---- the allow-list ----

// What each byte of a statement is: code, inside a quoted name, or inside a
// quoted text.
enum : uint8_t { kCode = 0, kInName = 1, kInText = 2 };

std::vector<uint8_t> quoteMask(std::string_view s, Dialect d) {
  std::vector<uint8_t> mask(s.size(), kCode);
  Lexed lx = lexSQL(s, d, false);
  for (const Piece& p : lx.pieces) {
    if (p.kind != Span::String && p.kind != Span::Ident) continue;
    char q = p.text[0];
    uint8_t m = (q == '"' || q == '`' || q == '[') ? kInName : kInText;
    size_t at = static_cast<size_t>(p.text.data() - s.data());
    std::fill(mask.begin() + at, mask.begin() + at + p.text.size(), m);
  }
  return mask;
}

// Words after which no more names of a FROM list follow.
bool clauseEnd(std::string_view w) {
  static constexpr std::array<std::string_view, 26> kEnd = {
      "where",  "group",   "order", "limit",   "offset", "union",     "except", "intersect", "minus",
      "having", "window",  "fetch", "for",     "into",   "returning", "set",    "values",    "select",
      "from",   "connect", "start", "qualify", "lock",   "procedure", "option", "output"};
  return std::find(kEnd.begin(), kEnd.end(), w) != kEnd.end();
}

// Words of a join: after them an expression may run up to the next comma of
// the list.
bool joinWord(std::string_view w) {
  static constexpr std::array<std::string_view, 11> kJoin = {
      "on", "using", "join", "inner", "left", "right", "full", "cross", "natural", "outer", "straight_join"};
  return std::find(kJoin.begin(), kJoin.end(), w) != kJoin.end();
}

struct Found {
  size_t at;
  std::string name;
};

class TableWalker {
 public:
  TableWalker(std::string_view t, const std::vector<uint8_t>& mask) : t_(t), mask_(mask) {}

  // Every name of the list that begins after a keyword ending at i.
  void list(size_t i, std::vector<Found>& out) {
    for (int guard = 0; guard < 10000; ++guard) {
      i = skipBlanks(i);
      if (at(i, '(')) {
        size_t close = matchParen(i);
        std::string first = bareWord(skipBlanks(i + 1));
        if (first != "select" && first != "with" && first != "values" && first != "table") {
          std::vector<Found> inner;
          list(i + 1, inner);
          out.insert(out.end(), inner.begin(), inner.end());
        }
        i = close;
      } else {
        size_t end = nameEnd(i);
        if (end == i) return;
        std::string name(t_.substr(i, end - i));
        if (name == "lateral" || name == "only") {
          i = end;
          continue;
        }
        if (clauseEnd(name) || joinWord(name)) return;
        out.push_back({i, name});
        i = end;
      }
      // What may follow an item before the next comma: an alias, a column
      // list, table hints, sampling clauses, a join and its condition...
      bool in_condition = false;
      int cases = 0;
      for (;;) {
        i = skipBlanks(i);
        if (i >= t_.size() || at(i, ',') || at(i, ')') || at(i, ';')) break;
        if (at(i, '(')) {
          i = matchParen(i);
          continue;
        }
        size_t end = nameEnd(i);
        if (end == i) {
          if (!in_condition) return;
          i = skipPiece(i);
          continue;
        }
        std::string_view w = t_.substr(i, end - i);
        if (w == "case") ++cases;
        if (w == "end" && cases > 0) --cases;
        if (clauseEnd(w) || (w == "when" && cases == 0)) return;
        if (joinWord(w)) in_condition = true;
        i = end;
      }
      if (!at(i, ',')) return;
      ++i;
    }
  }

  // The name just after a keyword ending at i, or empty.
  std::string firstName(size_t i) {
    i = skipBlanks(i);
    size_t end = nameEnd(i);
    return std::string(t_.substr(i, end - i));
  }

  std::string bareWord(size_t i) const {
    size_t j = i;
    while (j < t_.size() && mask_[j] == kCode && wordChar(static_cast<unsigned char>(t_[j]))) ++j;
    return std::string(t_.substr(i, j - i));
  }

 private:
  bool at(size_t i, char c) const { return i < t_.size() && t_[i] == c && mask_[i] == kCode; }

  size_t skipBlanks(size_t i) const {
    while (i < t_.size() && mask_[i] == kCode && kBlanks.find(t_[i]) != std::string_view::npos) ++i;
    return i;
  }

  // A name runs over word characters, points, "$", bytes of other letters and
  // whole quoted names (blanks inside them included).
  size_t nameEnd(size_t i) const {
    size_t j = i;
    while (j < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[j]);
      if (mask_[j] == kInName) {
        ++j;
        continue;
      }
      if (mask_[j] != kCode) break;
      if (wordChar(c) || c == '.' || c == '$' || c >= 0x80) {
        ++j;
        continue;
      }
      break;
    }
    return j;
  }

  // Past one character, or past a whole quoted text.
  size_t skipPiece(size_t i) const {
    uint8_t m = mask_[i];
    if (m == kCode) return i + 1;
    while (i < t_.size() && mask_[i] == m) ++i;
    return i;
  }

  size_t matchParen(size_t i) const {
    int depth = 0;
    for (size_t j = i; j < t_.size(); ++j) {
      if (mask_[j] != kCode) continue;
      if (t_[j] == '(') ++depth;
      if (t_[j] == ')' && --depth == 0) return j + 1;
    }
    return t_.size();
  }

  std::string_view t_;
  const std::vector<uint8_t>& mask_;
};

bool allowedBy(std::string_view name, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (name == e) return true;
    if (!e.empty() && e.back() == '*' && name.starts_with(std::string_view(e).substr(0, e.size() - 1)))
      return true;
    if (name.size() > e.size() && name.ends_with(e) && name[name.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

std::string previousWord(std::string_view t, size_t i) {
  size_t j = i;
  while (j > 0 && kBlanks.find(t[j - 1]) != std::string_view::npos) --j;
  size_t k = j;
  while (k > 0 && wordChar(static_cast<unsigned char>(t[k - 1]))) --k;
  return std::string(t.substr(k, j - k));
}

}  // namespace

const re2::RE2& nonIdentifierRun() {
  return P().non_identifier;
}

std::string stripComments(std::string_view statement, Dialect d) {
  return joinWithoutComments(lexSQL(statement, d, true), d);
}

std::string stripQuoted(std::string_view statement, Dialect d) {
  return withoutQuoted(statement, d, false);
}

std::string refuseDangerous(std::string_view normalised) {
  std::string word;
  if (re2::RE2::PartialMatch(normalised, P().dangerous, &word)) {
    return "no se admite «" + strutil::ToUpper(word) +
           "»: lee o escribe archivos, llega a otro servidor o deja la conexión ocupada";
  }
  if (re2::RE2::PartialMatch(normalised, P().copy)) {
    return "no se admite «COPY»: lee o escribe archivos en el servidor de base de datos";
  }
  if (re2::RE2::PartialMatch(normalised, P().sleep)) return "no se admite «SLEEP»: deja la conexión ocupada";
  return {};
}

bool makesATable(std::string_view normalised) {
  std::string quote, name;
  if (!re2::RE2::PartialMatch(normalised, P().into, &quote, &name)) return false;
  name = strutil::ToLower(name);
  return name != "outfile" && name != "dumpfile";
}

std::string Refuse(std::string_view statement, Dialect d) {
  Normalised n = normalise(statement, d);
  if (!n.problem.empty()) return n.problem;
  if (n.text.empty()) return "la consulta está vacía";
  if (!startsWithWord(n.text, {"select", "with"})) return "solo se admite un SELECT (o WITH … SELECT)";
  if (!oneStatement(n.quoted)) return "una sola sentencia: sin «;» dentro de la consulta";
  if (re2::RE2::PartialMatch(n.quoted, P().write_words))
    return "la consulta contiene una sentencia que escribe";
  if (makesATable(n.quoted) || makesATable(n.named))
    return "«INTO» crea o escribe una tabla: una consulta solo lee";
  return dangerousIn(n);
}

std::string RefuseWrite(std::string_view statement, Dialect d) {
  Normalised n = normalise(statement, d);
  if (!n.problem.empty()) return n.problem;
  if (n.text.empty()) return "la sentencia está vacía";
  if (!startsWithWord(n.text, {"insert", "update", "delete", "merge"})) {
    return "solo se admite un INSERT, UPDATE, DELETE o MERGE";
  }
  if (!oneStatement(n.quoted)) return "una sola sentencia: sin «;» dentro";
  if (re2::RE2::PartialMatch(n.quoted, P().structure)) {
    return "la sentencia cambia la estructura de la base de datos, no sus filas";
  }
  return dangerousIn(n);
}

Error allowedTables(std::string_view statement, const config::DataConnection& conn) {
  if (conn.Tables.empty()) return {};
  const Dialect d = DialectOf(conn.Kind);
  Lexed lx = lexSQL(statement, d, true);
  if (!lx.problem.empty()) return NewError(lx.problem);
  const std::string text = strutil::ToLower(joinWithoutComments(lx, d));
  const std::vector<uint8_t> mask = quoteMask(text, d);

  std::vector<std::string> entries;
  entries.reserve(conn.Tables.size());
  for (const std::string& e : conn.Tables) entries.push_back(strutil::ToLower(strutil::Trim(e, "[]`\"")));

  TableWalker walker(text, mask);
  std::vector<Found> names;
  re2::StringPiece input(text);
  re2::StringPiece keyword;
  const char* base = text.data();
  while (re2::RE2::FindAndConsume(&input, P().table_keyword, &keyword)) {
    size_t start = static_cast<size_t>(keyword.data() - base);
    size_t end = start + keyword.size();
    std::string kw(keyword.data(), keyword.size());
    if (mask[start] != kCode) {
      // Inside a quoted text the plain finder still looks at the first name
      // after FROM or JOIN: refusing too much there is harmless.
      if (kw != "from" && kw != "join") continue;
      re2::StringPiece rest(text.data() + start, text.size() - start);
      std::string name;
      if (re2::RE2::Consume(&rest, P().table, &name)) names.push_back({end, name});
      continue;
    }
    if (kw == "update" && previousWord(text, start) == "key") continue;  // ON DUPLICATE KEY UPDATE
    if (kw == "using" && walker.firstName(end).empty()) continue;        // JOIN ... USING (columns)
    walker.list(end, names);
  }
  std::stable_sort(names.begin(), names.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
  for (const Found& f : names) {
    std::string name(strutil::Trim(f.name, "[]`\""));
    if (!allowedBy(name, entries)) {
      return Errorf("la tabla «%s» no está entre las que permite esta conexión", name);
    }
  }
  return {};
}

}  // namespace tarnel::data
