// The table allow-list: every place the dialect's grammar lets a table be
// named is looked at, in every subquery and CTE; CTE names count as their
// bodies where the server would read them so; a reference that cannot be
// classified is refused.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/data/guard.hpp"
#include "internal/data/guard_tokens.hpp"

namespace tarnel::data {

namespace {

using detail::in;
using detail::lowerASCII;
using detail::Stmt;

// Words after which no more items of a FROM (or UPDATE, USING...) list follow.
constexpr std::array<std::string_view, 25> kListEnd = {
    "where",  "group",   "order",  "limit",  "offset",    "union", "except", "intersect", "minus",
    "having", "window",  "fetch",  "into",   "returning", "set",   "values", "select",    "connect",
    "start",  "qualify", "option", "output", "procedure", "lock",  "default"};

// Functions whose arguments use FROM, USING, IN or FOR as plain words.
constexpr std::array<std::string_view, 11> kWordArgs = {"extract", "substring", "substr",   "trim",
                                                        "overlay", "position",  "convert",  "char",
                                                        "cast",    "try_cast",  "normalize"};

// Table functions of the databases themselves that read no table.
constexpr std::array<std::string_view, 24> kTableFunctions = {"generate_series",
                                                              "unnest",
                                                              "json_each",
                                                              "json_each_text",
                                                              "jsonb_each",
                                                              "jsonb_each_text",
                                                              "json_array_elements",
                                                              "jsonb_array_elements",
                                                              "json_array_elements_text",
                                                              "jsonb_array_elements_text",
                                                              "json_to_recordset",
                                                              "jsonb_to_recordset",
                                                              "json_to_record",
                                                              "jsonb_to_record",
                                                              "regexp_split_to_table",
                                                              "regexp_matches",
                                                              "string_to_table",
                                                              "json_table",
                                                              "json_tree",
                                                              "openjson",
                                                              "string_split",
                                                              "generate_subscripts",
                                                              "jsonb_path_query",
                                                              "xmltable"};

// Words that cannot stand as a table's alias without AS in the dialect: the
// first word after a table that is none of these is its alias, whatever
// clause word it may look like elsewhere ("FROM ventas set, secretos" is a
// comma join on PostgreSQL).
constexpr std::array<std::string_view, 17> kReservedEverywhere = {
    "where", "group", "order", "having", "union",   "except", "intersect", "into",         "select",
    "from",  "join",  "on",    "using",  "default", "table",  "in",        "straight_join"};

bool reservedAfterTable(Dialect d, std::string_view w) {
  if (in(kReservedEverywhere, w)) return true;
  static constexpr std::array<std::string_view, 7> kPostgres = {"limit",     "offset", "fetch",  "window",
                                                                "returning", "for",    "lateral"};
  static constexpr std::array<std::string_view, 8> kMySQL = {"limit", "fetch",  "set",       "values",
                                                             "lock",  "option", "procedure", "for"};
  static constexpr std::array<std::string_view, 6> kSQLServer = {"fetch",  "set",       "values",
                                                                 "option", "procedure", "for"};
  static constexpr std::array<std::string_view, 3> kSQLite = {"limit", "set", "values"};
  switch (d) {
    case Dialect::PostgreSQL:
      return in(kPostgres, w);
    case Dialect::MySQL:
      return in(kMySQL, w);
    case Dialect::SQLServer:
      return in(kSQLServer, w);
    case Dialect::SQLite:
      return in(kSQLite, w);
    default:
      return false;
  }
}

const char* const kNotAllowed = "la tabla «%s» no está entre las que permite esta conexión";

struct Entry {
  std::vector<std::string> parts;  // lower-cased; the last may end in "*"
};

std::string trimQuotes(std::string_view s) {
  return std::string(strutil::Trim(s, "[]`\""));
}

std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(trimQuotes(s.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool partMatches(std::string_view name, std::string_view entry) {
  if (!entry.empty() && entry.back() == '*') return name.starts_with(entry.substr(0, entry.size() - 1));
  return name == entry;
}

// A name (its parts, lower-cased) is allowed by an entry when its last part
// matches the entry's last part, and every qualifier the entry gives matches
// the name's qualifier in the same place where the name has one.
bool allowedBy(const std::vector<std::string>& name, const std::vector<Entry>& entries) {
  if (name.empty() || name.size() > 3) return false;  // four parts reach a linked server
  for (const Entry& e : entries) {
    if (!partMatches(name.back(), e.parts.back())) continue;
    bool ok = true;
    for (size_t k = 1; k < e.parts.size() && ok; ++k) {
      if (k >= name.size()) break;
      const std::string& q = name[name.size() - 1 - k];
      if (!q.empty() && !partMatches(q, e.parts[e.parts.size() - 1 - k])) ok = false;
    }
    if (ok) return true;
  }
  return false;
}

// A data file's schema catalogue (sqlite_master, sqlite_schema and the other
// sqlite_ tables, the pragma_ table functions) shows every table of the file:
// with a list of allowed tables it is never read, whatever the list's
// wildcards would admit.
bool catalogue(Dialect d, const std::vector<std::string>& name) {
  if (d != Dialect::SQLite || name.empty()) return false;
  return name.back().starts_with("sqlite_") || name.back().starts_with("pragma_");
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// A CTE name as the server compares it: PostgreSQL folds unquoted names to
// lower case; elsewhere only an exact match is sure to be the CTE.
struct CteName {
  std::string text;
};

class Walker {
 public:
  Walker(const Stmt& st, const std::vector<Entry>& entries) : st_(st), entries_(entries) {}

  Error run() {
    level(0, st_.size(), {});
    if (error_) return error_;
    return strings();
  }

 private:
  enum class State { None, Item, After };

  bool failed() const { return static_cast<bool>(error_); }

  std::string fold(const Token& t) const {
    if (t.kind == Tok::Word) {
      return st_.d == Dialect::PostgreSQL ? lowerASCII(t.raw) : std::string(t.raw);
    }
    return t.value;
  }

  bool isCte(const Token& t) const {
    std::string f = fold(t);
    return std::any_of(scope_.begin(), scope_.end(), [&](const CteName& c) { return c.text == f; });
  }

  void notAllowed(const std::vector<std::string>& parts) {
    if (!error_) error_ = Errorf(kNotAllowed, joined(parts));
  }

  void unclassified(size_t i) {
    if (error_) return;
    std::string what = i < st_.size() ? std::string(st_.t[i]->raw) : std::string("fin de la sentencia");
    error_ = Errorf("la consulta nombra una tabla de una forma que no se puede comprobar: «%s»", what);
  }

  void check(const std::vector<std::string>& parts) {
    if (catalogue(st_.d, parts) || !allowedBy(parts, entries_)) notAllowed(parts);
  }

  bool isQueryStart(size_t i) const {
    return st_.word(i, "select") || st_.word(i, "with") || st_.word(i, "values") || st_.word(i, "table");
  }

  // The lower-cased part of a token that names something.
  std::string part(size_t i) const {
    const Token& t = *st_.t[i];
    if (t.kind == Tok::Word) return lowerASCII(t.raw);
    return lowerASCII(t.value);
  }

  bool partLike(size_t i) const {
    return st_.nameLike(i) || (i < st_.size() && st_.t[i]->kind == Tok::String);
  }

  // One table item at i: a name (qualified or not, maybe a table function),
  // or a group. Returns the index after it.
  size_t item(size_t i, bool cte_ok) {
    for (;;) {
      if (st_.word(i, "only") || st_.word(i, "lateral") || st_.punct(i, "{") || st_.word(i, "oj")) {
        ++i;
        continue;
      }
      break;
    }
    if (i >= st_.size()) {
      unclassified(i);
      return i;
    }
    if (st_.punct(i, "(")) {
      size_t close = st_.match[i];
      if (isQueryStart(i + 1)) {
        level(i + 1, close, {});
      } else {
        list(i + 1, close);
      }
      return close < st_.size() ? close + 1 : close;
    }
    if (!partLike(i)) {
      unclassified(i);
      return i + 1;
    }
    std::vector<std::string> parts;
    size_t first = i;
    parts.push_back(part(i++));
    while (st_.punct(i, ".")) {
      ++i;
      if (st_.punct(i, ".")) {
        parts.emplace_back();
        continue;
      }
      if (!partLike(i)) {
        unclassified(i);
        return i;
      }
      parts.push_back(part(i++));
    }
    if (st_.punct(i, "(")) {
      // A table function: its arguments are walked like any group.
      size_t close = st_.match[i];
      const std::string& fn = parts.back();
      if (!in(kTableFunctions, fn)) check(parts);
      level(i + 1, close, fn);
      return close < st_.size() ? close + 1 : close;
    }
    if (parts.size() == 1) {
      if (cte_ok && isCte(*st_.t[first])) return i;
      if (st_.t[first]->kind == Tok::Word && parts[0] == "dual") return i;
    }
    check(parts);
    return i;
  }

  // Past the alias of a table item at i, if it has one.
  size_t pastAlias(size_t i) const {
    if (st_.word(i, "as")) return i + 2;
    if (i < st_.size() && st_.t[i]->kind == Tok::Name) return i + 1;
    std::string w = st_.lowerWord(i);
    if (!w.empty() && !reservedAfterTable(st_.d, w)) return i + 1;
    return i;
  }

  // A parenthesised FROM list: items joined by commas and joins.
  void list(size_t from, size_t to) { walk(from, to, {}, State::Item, true, true); }

  void level(size_t from, size_t to, std::string_view fn) { walk(from, to, fn, State::None, false, false); }

  // The CTE names a level declares are seen by what follows them in that
  // level and in the levels within it, and dropped when it ends.
  struct ScopeMark {
    std::vector<CteName>& scope;
    size_t size;
    ~ScopeMark() { scope.resize(size); }
  };

  // Walks one bracket level [from, to).
  void walk(size_t from, size_t to, std::string_view fn, State state, bool in_list, bool cte_ok) {
    ScopeMark mark{scope_, scope_.size()};
    const bool word_args = in(kWordArgs, fn) && !isQueryStart(from);
    bool updating = false;
    size_t i = from;
    while (i < to && !failed()) {
      if (state == State::Item) {
        i = item(i, cte_ok);
        state = State::After;
        // UPDATE t SET: SET is never the target's alias.
        if (!(updating && st_.word(i, "set"))) i = pastAlias(i);
        updating = false;
        continue;
      }
      if (st_.punct(i, "(")) {
        size_t close = st_.match[i];
        std::string callee = i > from && st_.nameLike(i - 1) ? part(i - 1) : std::string();
        level(i + 1, close, callee);
        i = close < to ? close + 1 : to;
        continue;
      }
      if (st_.punct(i, ",")) {
        if (state == State::After && in_list) state = State::Item;
        ++i;
        continue;
      }
      if (st_.punct(i, "}")) {
        ++i;
        continue;
      }
      const std::string w = st_.lowerWord(i);
      if (w.empty()) {
        ++i;
        continue;
      }
      const std::string prev = i > from ? st_.lowerWord(i - 1) : std::string();
      if (w == "with" && !st_.punct(i + 1, "(")) {
        size_t next = ctes(i, to);
        if (failed()) return;
        if (next != i) {
          i = next;
          state = State::None;
          in_list = false;
          continue;
        }
      }
      if (w == "from" && !word_args && prev != "distinct") {
        bool after_delete = prev == "delete";
        state = State::Item;
        in_list = true;
        cte_ok = !after_delete;
        ++i;
        continue;
      }
      if (w == "join" || w == "apply" ||
          (w == "straight_join" && prev != "select" && prev != "distinct" && prev != "all")) {
        state = State::Item;
        cte_ok = true;
        ++i;
        continue;
      }
      if (w == "for") {
        // MySQL index hints (FOR JOIN, FOR ORDER BY, FOR GROUP BY) and
        // temporal tables (FOR SYSTEM_TIME) stay inside the list.
        if (st_.word(i + 1, "join")) {
          i += 2;
          continue;
        }
        if (st_.word(i + 1, "order") || st_.word(i + 1, "group") || st_.word(i + 1, "system_time")) {
          i += 2;
          continue;
        }
        if (!word_args) {
          state = State::None;
          in_list = false;
        }
        ++i;
        continue;
      }
      if (w == "table" && partLike(i + 1)) {
        state = State::Item;
        in_list = false;
        cte_ok = true;
        ++i;
        continue;
      }
      if (w == "in" && st_.d == Dialect::SQLite && !word_args && !st_.punct(i + 1, "(")) {
        state = State::Item;
        in_list = false;
        cte_ok = true;
        ++i;
        continue;
      }
      if (w == "into" && !word_args) {
        state = State::Item;
        in_list = false;
        cte_ok = false;
        ++i;
        continue;
      }
      if (w == "using" && !word_args) {
        if (st_.punct(i + 1, "(")) {
          size_t close = st_.match[i + 1];
          if (isQueryStart(i + 2)) level(i + 2, close, {});
          i = close < to ? close + 1 : to;
          state = State::After;
          continue;
        }
        state = State::Item;
        in_list = true;
        cte_ok = true;
        ++i;
        continue;
      }
      if (w == "update" || w == "delete" || w == "insert" || w == "merge") {
        if (prev == "key" || prev == "do" || prev == "for" || prev == "then" || prev == "no") {
          ++i;
          continue;
        }
        size_t j = i + 1;
        for (;;) {
          std::string m = st_.lowerWord(j);
          if (m == "low_priority" || m == "ignore" || m == "quick" || m == "delayed" ||
              m == "high_priority" || m == "only" || m == "or" || m == "replace" || m == "abort" ||
              m == "fail" || m == "rollback") {
            ++j;
            continue;
          }
          if (m == "top" && st_.punct(j + 1, "(")) {
            j = st_.match[j + 1] + 1;
            if (st_.word(j, "percent")) ++j;
            continue;
          }
          break;
        }
        std::string next = st_.lowerWord(j);
        if (next == "from" || next == "into" || next == "values" || next == "default" || st_.punct(j, "(") ||
            !partLike(j)) {
          i = j;
          continue;
        }
        i = j;
        state = State::Item;
        updating = w == "update";
        in_list = w == "update" || w == "delete";
        cte_ok = false;
        continue;
      }
      if (in(kListEnd, w) && !word_args) {
        state = State::None;
        in_list = false;
      }
      ++i;
    }
  }

  // WITH [RECURSIVE] name [(columns)] AS [NOT] [MATERIALIZED] (body) [, ...]
  // at i: walks the bodies, adds the names to the scope and returns the
  // index after the list; returns i when what follows WITH is no CTE list.
  size_t ctes(size_t i, size_t to) {
    size_t j = i + 1;
    bool recursive = false;
    if (st_.word(j, "recursive")) {
      recursive = true;
      ++j;
    }
    if (!st_.nameLike(j)) return i;
    std::vector<CteName> names;
    for (;;) {
      if (!st_.nameLike(j)) {
        unclassified(j);
        return to;
      }
      CteName name{fold(*st_.t[j])};
      ++j;
      if (st_.punct(j, "(")) j = st_.match[j] + 1;
      if (!st_.word(j, "as")) {
        if (names.empty() && !recursive && i > 0) return i;  // not a CTE list (a table hint...)
        unclassified(j);
        return to;
      }
      ++j;
      if (st_.word(j, "not")) ++j;
      if (st_.word(j, "materialized")) ++j;
      if (!st_.punct(j, "(")) {
        unclassified(j);
        return to;
      }
      size_t close = st_.match[j];
      // A CTE reads itself only when recursive; otherwise its own name in
      // its body is the table of that name. The earlier CTEs of the list
      // are already in the scope.
      const bool self = recursive || st_.d == Dialect::SQLServer;
      if (self) scope_.push_back(name);
      level(j + 1, close, {});
      if (failed()) return to;
      if (!self) scope_.push_back(name);
      j = close < to ? close + 1 : to;
      names.push_back(name);
      if (st_.word(j, "search") || st_.word(j, "cycle")) {
        unclassified(j);
        return to;
      }
      if (!st_.punct(j, ",")) break;
      ++j;
    }
    return j;
  }

  // Text inside quoted texts that reads FROM or JOIN followed by a word is
  // looked at as well: refusing too much there is harmless.
  Error strings() {
    static const re2::RE2* finder = new re2::RE2(R"((?i)\b(?:from|join)\s+([\w.\[\]`"]+))");
    for (const Token* t : st_.t) {
      if (t->kind != Tok::String) continue;
      std::string text = lowerASCII(t->value);
      re2::StringPiece input(text);
      std::string name;
      while (re2::RE2::FindAndConsume(&input, *finder, &name)) {
        std::vector<std::string> parts = splitDots(name);
        if (catalogue(st_.d, parts) || !allowedBy(parts, entries_)) return Errorf(kNotAllowed, joined(parts));
      }
    }
    return {};
  }

  const Stmt& st_;
  const std::vector<Entry>& entries_;
  Error error_;
  std::vector<CteName> scope_;
};

}  // namespace

Error allowedTables(std::string_view statement, const config::DataConnection& conn) {
  if (conn.Tables.empty()) return {};
  Stmt st(statement, DialectOf(conn.Kind));
  if (!st.lx.problem.empty()) return NewError(st.lx.problem);
  std::vector<Entry> entries;
  entries.reserve(conn.Tables.size());
  for (const std::string& e : conn.Tables) {
    Entry entry{splitDots(lowerASCII(strutil::Trim(e, "[]`\" \t")))};
    entries.push_back(std::move(entry));
  }
  return Walker(st, entries).run();
}

}  // namespace tarnel::data
