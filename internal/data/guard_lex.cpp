// Reading statement text by each server's own rules for blanks, comments,
// quotes, escapes and names. Where the rule depends on a server setting or
// version, or is not known, the text is refused rather than guessed: the guard
// must see exactly the tokens the server will see.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/data/guard.hpp"

namespace tarnel::data {

namespace {

const char* const kBackslashReason =
    "no se admite «\\» dentro de un texto entre comillas: pasa ese valor como parámetro";
const char* const kNestedExecReason = "no se admite un comentario dentro de un comentario ejecutable";
const char* const kExecQuoteReason =
    "no se admite un texto entre comillas que cruza el final de un comentario ejecutable";
const char* const kControlReason = "no se admite un carácter de control fuera de un texto entre comillas";
const char* const kNulReason = "no se admite el carácter nulo en una sentencia";
const char* const kUnclosedReason = "un texto o un nombre entre comillas no se cierra";
const char* const kLoneCRReason = "no se admite un retorno de carro suelto dentro de un comentario";
const char* const kDashReason = "no se admite «--» seguido de un carácter que no es ASCII";
const char* const kDollarReason = "no se admite «$» fuera de un texto $…$ o de un parámetro $1";
const char* const kUnicodeSpaceReason = "no se admite un espacio Unicode fuera de un texto entre comillas";
const char* const kUnicodeReason = "un nombre U&\"…\" con escapes que no se pueden leer";

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

enum class Backslash { Literal, Escape, Refuse };

// Unicode spaces (NO-BREAK SPACE, EN QUAD... IDEOGRAPHIC SPACE, the byte
// order mark) in UTF-8: the other servers take them as letters of a name,
// SQL Server may take them as blanks between two statements.
bool unicodeSpace(std::string_view w) {
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    auto b = [&](size_t k) { return i + k < w.size() ? static_cast<unsigned char>(w[i + k]) : 0; };
    if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return true;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return true;
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8B) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return true;
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return true;
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return true;
    if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return true;
  }
  return false;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// PostgreSQL's U&"..." body with its escape character: \XXXX, \+XXXXXX and a
// doubled escape; surrogate pairs are joined. False when it cannot be read.
bool decodeUnicode(std::string_view body, char esc, std::string& out) {
  out.clear();
  uint32_t high = 0;
  for (size_t i = 0; i < body.size();) {
    if (body[i] != esc) {
      if (high) return false;
      out += body[i++];
      continue;
    }
    if (i + 1 < body.size() && body[i + 1] == esc) {
      if (high) return false;
      out += esc;
      i += 2;
      continue;
    }
    size_t n = 4, at = i + 1;
    if (at < body.size() && body[at] == '+') {
      n = 6;
      ++at;
    }
    if (at + n > body.size()) return false;
    uint32_t cp = 0;
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(body[at + k]);
      if (!isHex(c)) return false;
      cp = cp * 16 + static_cast<uint32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    i = at + n;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (high) return false;
      high = cp;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (!high) return false;
      cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
      high = 0;
    } else if (high) {
      return false;
    }
    if (cp == 0 || cp > 0x10FFFF) return false;
    appendUTF8(out, cp);
  }
  return high == 0;
}

class Lexer {
 public:
  Lexer(std::string_view s, Dialect d) : s_(s), d_(d) {}

  Lexed run() {
    if (s_.find('\0') != std::string_view::npos) problem(kNulReason);
    while (i_ < s_.size() && out_.problem.empty()) step();
    if (out_.problem.empty()) decodeUnicodeNames();
    return std::move(out_);
  }

 private:
  bool mysqlLike() const { return d_ == Dialect::MySQL || d_ == Dialect::Standard; }

  unsigned char at(size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }

  bool blank(unsigned char c) const {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return true;
    return c == '\v' && d_ == Dialect::MySQL;  // MariaDB's own blanks include it
  }

  bool wordStart(unsigned char c) const {
    if (isAlpha(c) || c == '_' || c >= 0x80) return true;
    return d_ == Dialect::SQLServer && (c == '@' || c == '#');
  }
  bool wordChar(unsigned char c) const { return wordStart(c) || isDigit(c) || c == '$'; }

  void step() {
    const unsigned char c = at(i_);
    const unsigned char next = at(i_ + 1);
    if (blank(c)) {
      size_t j = i_;
      while (j < s_.size() && blank(at(j))) ++j;
      return emit(Tok::Blank, j);
    }
    if (c < 0x20 || c == 0x7F) return problem(kControlReason);
    switch (c) {
      case '\'':
        return single(i_, Backslash::Literal);
      case '"':
        if (d_ == Dialect::Standard) return quoted(Tok::String, i_, '"', Backslash::Literal);
        return quoted(Tok::Name, i_, '"', d_ == Dialect::MySQL ? Backslash::Refuse : Backslash::Literal);
      case '`':
        if (d_ == Dialect::MySQL || d_ == Dialect::SQLite)
          return quoted(Tok::Name, i_, '`', Backslash::Literal);
        break;
      case '[':
        if (d_ == Dialect::SQLServer) return bracket(true);
        if (d_ == Dialect::SQLite) return bracket(false);
        break;
      case '$':
        if (d_ == Dialect::PostgreSQL) {
          if (isDigit(next)) return number(i_ + 1);
          if (dollar()) return;
          // PostgreSQL has no other "$": one here could open a dollar quote
          // once a neighbour changes (a bound parameter, say).
          return problem(kDollarReason);
        }
        break;
      case '-':
        if (next == '-') {
          if (d_ != Dialect::MySQL) return lineComment();
          unsigned char after = at(i_ + 2);
          if (after >= 0x80) return problem(kDashReason);
          // "--" starts a comment on MySQL only before a blank or a control
          // character (DEL and the end of the text included): "1--1" subtracts.
          if (i_ + 2 >= s_.size() || after <= ' ' || after == 0x7F) return lineComment();
        }
        break;
      case '#':
        if (d_ == Dialect::MySQL) return lineComment();
        break;
      case '/':
        if (next == '*') return blockComment();
        break;
      case '*':
        if (in_exec_ && next == '/') {
          in_exec_ = false;
          return emit(Tok::ExecMark, i_ + 2);
        }
        break;
      case ':':
        if (next == ':') return emit(Tok::Punct, i_ + 2);
        break;
      case '.':
        if (isDigit(next)) return number(i_);
        break;
      default:
        break;
    }
    if (isDigit(c)) return number(i_);
    if (wordStart(c)) return word();
    emit(Tok::Punct, i_ + 1);
  }

  void word() {
    size_t j = i_;
    while (j < s_.size() && wordChar(at(j))) ++j;
    std::string_view w = s_.substr(i_, j - i_);
    if (d_ == Dialect::SQLServer && unicodeSpace(w)) return problem(kUnicodeSpaceReason);
    if (d_ == Dialect::PostgreSQL) {
      if ((w == "e" || w == "E") && at(j) == '\'') return single(i_, Backslash::Escape, 1);
      if ((w == "u" || w == "U") && at(j) == '&' && (at(j + 1) == '\'' || at(j + 1) == '"')) {
        if (at(j + 1) == '\'') return quoted(Tok::String, i_, '\'', Backslash::Literal, 3);
        unicode_names_ = true;
        return quoted(Tok::Name, i_, '"', Backslash::Literal, 3);
      }
    }
    emit(Tok::Word, j, std::string(w));
  }

  void number(size_t from) {
    size_t j = from;
    if (at(j) == '0' && (at(j + 1) == 'x' || at(j + 1) == 'X') && isHex(at(j + 2))) {
      j += 2;
      while (isHex(at(j))) ++j;
      return emit(Tok::Number, j);
    }
    while (isDigit(at(j))) ++j;
    if (from == i_ && at(j) == '.' && at(j + 1) != '.') {
      ++j;
      while (isDigit(at(j))) ++j;
    }
    if ((at(j) == 'e' || at(j) == 'E') &&
        (isDigit(at(j + 1)) || ((at(j + 1) == '+' || at(j + 1) == '-') && isDigit(at(j + 2))))) {
      j += 2;
      while (isDigit(at(j))) ++j;
    }
    emit(Tok::Number, j);
  }

  // A single-quoted text. On PostgreSQL a plain one takes a backslash as it
  // stands: every statement runs with standard_conforming_strings on (set by
  // the connection in the statement's own transaction), and E'...' takes
  // backslash escapes. MySQL reads escapes or not by its sql_mode, so a
  // backslash there is refused.
  void single(size_t start, Backslash bs, uint16_t prefix = 0) {
    if (prefix == 0 && d_ == Dialect::MySQL) bs = Backslash::Refuse;
    quoted(Tok::String, start, '\'', bs, static_cast<uint16_t>(prefix + 1));
  }

  // A text between two equal quote characters, a doubled quote standing for
  // one inside it.
  void quoted(Tok kind, size_t start, char q, Backslash bs, uint16_t open = 1) {
    size_t j = start + open;
    std::string value;
    while (j < s_.size()) {
      char c = s_[j];
      if (c == '\\' && bs != Backslash::Literal) {
        if (bs == Backslash::Refuse) return problem(kBackslashReason);
        if (j + 1 < s_.size()) value += s_[j + 1];
        j += 2;
        continue;
      }
      if (c == q) {
        if (at(j + 1) == static_cast<unsigned char>(q)) {
          value += q;
          j += 2;
          continue;
        }
        return quotedEnd(kind, start, j + 1, open, 1, std::move(value));
      }
      value += c;
      ++j;
    }
    problem(kUnclosedReason);
  }

  // Inside an executable comment a "*/" within quotes could end either the
  // text or the comment: which one depends on the server's reading.
  void quotedEnd(Tok kind, size_t start, size_t end, uint16_t open, uint16_t close, std::string value) {
    if (in_exec_ && s_.substr(start, end - start).find("*/") != std::string_view::npos) {
      return problem(kExecQuoteReason);
    }
    i_ = start;
    emit(kind, end, std::move(value), open, close);
  }

  // A bracketed name; on SQL Server "]]" stands for one bracket inside it.
  void bracket(bool doubled) {
    size_t j = i_ + 1;
    std::string value;
    while (j < s_.size()) {
      if (s_[j] == ']') {
        if (doubled && at(j + 1) == ']') {
          value += ']';
          j += 2;
          continue;
        }
        return emit(Tok::Name, j + 1, std::move(value), 1, 1);
      }
      value += s_[j++];
    }
    problem(kUnclosedReason);
  }

  // $tag$ ... $tag$ on PostgreSQL; false when the "$" opens no quote.
  bool dollar() {
    size_t j = i_ + 1;
    if (j < s_.size() && s_[j] != '$') {
      unsigned char f = at(j);
      if (!(isAlpha(f) || f == '_' || f >= 0x80)) return false;
      while (j < s_.size() && s_[j] != '$') {
        unsigned char c = at(j);
        if (!(isAlpha(c) || isDigit(c) || c == '_' || c >= 0x80)) return false;
        ++j;
      }
    }
    if (j >= s_.size()) return false;
    std::string_view tag = s_.substr(i_, j + 1 - i_);
    size_t end = s_.find(tag, j + 1);
    if (end == std::string_view::npos) {
      problem(kUnclosedReason);
      return true;
    }
    auto n = static_cast<uint16_t>(tag.size());
    emit(Tok::String, end + tag.size(), std::string(s_.substr(j + 1, end - j - 1)), n, n);
    return true;
  }

  // PostgreSQL ends a line comment at a carriage return as well as at a line
  // feed; the others at a line feed only. Where the rule is not known (SQL
  // Server, and the plain form), a carriage return inside is refused.
  void lineComment() {
    if (in_exec_) return problem(kNestedExecReason);
    size_t j = i_;
    while (j < s_.size() && s_[j] != '\n' && !(d_ == Dialect::PostgreSQL && s_[j] == '\r')) ++j;
    if (d_ == Dialect::SQLServer || d_ == Dialect::Standard) {
      for (size_t k = i_; k < j; ++k) {
        if (s_[k] == '\r' && k + 1 != j) return problem(kLoneCRReason);
      }
    }
    emit(Tok::Comment, j < s_.size() ? j + 1 : j);
  }

  void blockComment() {
    if (mysqlLike()) {
      size_t j = i_ + 2;
      bool maria = false;
      if (at(j) == 'M' && at(j + 1) == '!') {
        maria = true;
        ++j;
      }
      if (at(j) == '!') {
        if (in_exec_) return problem(kNestedExecReason);
        ++j;
        size_t digits = j;
        while (isDigit(at(j))) ++j;
        digits = j - digits;
        // A version that no server reaches: the server skips the body.
        std::string_view version = s_.substr(j - digits, digits);
        bool skipped = !maria && digits == 5 && version >= "99000";
        if (skipped) return plainBlock(true);
        in_exec_ = true;
        return emit(Tok::ExecMark, j);
      }
      if (in_exec_) return problem(kNestedExecReason);
    }
    plainBlock(false);
  }

  void plainBlock(bool refuse_nested) {
    const bool nests = d_ == Dialect::PostgreSQL || d_ == Dialect::SQLServer;
    size_t j = i_ + 2;
    int depth = 1;
    while (j + 1 < s_.size()) {
      if (s_[j] == '*' && s_[j + 1] == '/') {
        j += 2;
        if (--depth == 0) return emit(Tok::Comment, j);
        continue;
      }
      if (s_[j] == '/' && s_[j + 1] == '*') {
        if (refuse_nested) return problem(kNestedExecReason);
        if (nests) {
          ++depth;
          j += 2;
          continue;
        }
      }
      ++j;
    }
    emit(Tok::Comment, s_.size());
  }

  // U&"..." [UESCAPE 'c']: the name is decoded with its escape character.
  void decodeUnicodeNames() {
    if (!unicode_names_) return;
    auto& toks = out_.tokens;
    for (size_t k = 0; k < toks.size(); ++k) {
      Token& t = toks[k];
      if (t.kind != Tok::Name || t.open != 3) continue;
      char esc = '\\';
      size_t n = k + 1;
      while (n < toks.size() && !significant(toks[n])) ++n;
      if (n < toks.size() && toks[n].kind == Tok::Word && lower(toks[n].value) == "uescape") {
        size_t m = n + 1;
        while (m < toks.size() && !significant(toks[m])) ++m;
        if (m >= toks.size() || toks[m].kind != Tok::String || toks[m].value.size() != 1) {
          return problem(kUnicodeReason);
        }
        esc = toks[m].value[0];
        if (isHex(static_cast<unsigned char>(esc)) || esc == '+' || esc == '\'' || esc == '"' ||
            blank(static_cast<unsigned char>(esc))) {
          return problem(kUnicodeReason);
        }
      }
      std::string decoded;
      if (!decodeUnicode(t.value, esc, decoded)) return problem(kUnicodeReason);
      t.value = std::move(decoded);
    }
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  void problem(const char* why) {
    if (out_.problem.empty()) out_.problem = why;
    i_ = s_.size();
  }

  void emit(Tok kind, size_t end, std::string value = {}, uint16_t open = 0, uint16_t close = 0) {
    out_.tokens.push_back({kind, s_.substr(i_, end - i_), std::move(value), open, close});
    i_ = end;
  }

  std::string_view s_;
  Dialect d_;
  size_t i_ = 0;
  bool in_exec_ = false;
  bool unicode_names_ = false;
  Lexed out_;
};

}  // namespace

Dialect DialectOf(std::string_view kind) {
  if (kind == "mysql") return Dialect::MySQL;
  if (kind == "postgres") return Dialect::PostgreSQL;
  if (kind == "sqlserver") return Dialect::SQLServer;
  if (kind == "file") return Dialect::SQLite;
  return Dialect::Standard;
}

Lexed lexSQL(std::string_view statement, Dialect d) {
  return Lexer(statement, d).run();
}

}  // namespace tarnel::data
