// Reading statement text by each server's own quoting and comment rules.
#include <cstddef>
#include <string_view>

#include "internal/data/guard.hpp"

namespace tarnel::data {

namespace {

const char* const kBackslashReason =
    "no se admite «\\» dentro de un texto entre comillas: pasa ese valor como parámetro";
const char* const kNestedExecReason = "no se admite un comentario dentro de un comentario ejecutable";
const char* const kExecQuoteReason =
    "no se admite un texto entre comillas que cruza el final de un comentario ejecutable";

bool identChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

enum class Backslash { Literal, Escape, Refuse };

class Lexer {
 public:
  Lexer(std::string_view s, Dialect d, bool comments) : s_(s), d_(d), comments_(comments) {}

  Lexed run() {
    while (i_ < s_.size()) step();
    flushCode(s_.size());
    return std::move(out_);
  }

 private:
  void step() {
    const char c = s_[i_];
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    switch (c) {
      case '\'':
        return single();
      case '"':
        return quoted(d_ == Dialect::Standard ? Span::String : Span::Ident, '"',
                      d_ == Dialect::MySQL ? Backslash::Refuse : Backslash::Literal);
      case '`':
        if (d_ == Dialect::MySQL || d_ == Dialect::SQLite)
          return quoted(Span::Ident, '`', Backslash::Literal);
        break;
      case '[':
        if (d_ == Dialect::SQLServer) return bracket(true);
        if (d_ == Dialect::SQLite) return bracket(false);
        break;
      case '$':
        if (d_ == Dialect::PostgreSQL && dollar()) return;
        break;
      case '-':
        if (comments_ && next == '-' && lineCommentDashes()) return lineComment();
        break;
      case '#':
        if (comments_ && d_ == Dialect::MySQL) return lineComment();
        break;
      case '/':
        if (comments_ && next == '*') return blockComment();
        break;
      case '*':
        if (comments_ && in_exec_ && next == '/') {
          in_exec_ = false;
          return emit(Span::ExecMark, i_ + 2);
        }
        break;
      default:
        break;
    }
    ++i_;
  }

  // "--" starts a comment everywhere but on MySQL, where a blank or a control
  // character must follow it ("1--1" is a subtraction there).
  bool lineCommentDashes() const {
    if (d_ != Dialect::MySQL) return true;
    return i_ + 2 >= s_.size() || static_cast<unsigned char>(s_[i_ + 2]) <= ' ';
  }

  void single() {
    Backslash bs = Backslash::Literal;
    if (d_ == Dialect::MySQL) bs = Backslash::Refuse;
    if (d_ == Dialect::PostgreSQL) {
      // E'...' strings take backslash escapes; in plain strings a backslash
      // means one thing or another by the server's standard_conforming_strings.
      bool escape = i_ > 0 && (s_[i_ - 1] == 'E' || s_[i_ - 1] == 'e') &&
                    (i_ < 2 || !identChar(static_cast<unsigned char>(s_[i_ - 2])));
      bs = escape ? Backslash::Escape : Backslash::Refuse;
    }
    quoted(Span::String, '\'', bs);
  }

  // A text between two equal quote characters; a doubled quote ends the piece
  // and at once opens the next one, which reads the same.
  void quoted(Span kind, char q, Backslash bs) {
    size_t j = i_ + 1;
    while (j < s_.size()) {
      char c = s_[j];
      if (c == '\\' && bs != Backslash::Literal) {
        if (bs == Backslash::Refuse) {
          problem(kBackslashReason);
        } else {
          j += 2;
          continue;
        }
      }
      if (c == q) return quotedEnd(kind, j + 1, 1);
      ++j;
    }
    quotedEnd(kind, s_.size(), 0);
  }

  // Inside an executable comment a "*/" within quotes could end either the
  // text or the comment: which one depends on the server's reading.
  void quotedEnd(Span kind, size_t end, uint16_t close) {
    if (in_exec_ && s_.substr(i_, end - i_).find("*/") != std::string_view::npos) problem(kExecQuoteReason);
    emit(kind, end, 1, close);
  }

  // A bracketed name; on SQL Server "]]" stands for one bracket inside it.
  void bracket(bool doubled) {
    size_t j = i_ + 1;
    while (j < s_.size()) {
      if (s_[j] == ']') {
        if (doubled && j + 1 < s_.size() && s_[j + 1] == ']') {
          j += 2;
          continue;
        }
        return emit(Span::Ident, j + 1, 1, 1);
      }
      ++j;
    }
    emit(Span::Ident, s_.size(), 1, 0);
  }

  // $tag$ ... $tag$ on PostgreSQL; false when the "$" opens no quote.
  bool dollar() {
    if (i_ > 0 && identChar(static_cast<unsigned char>(s_[i_ - 1]))) return false;
    size_t j = i_ + 1;
    if (j < s_.size() && s_[j] != '$') {
      unsigned char f = static_cast<unsigned char>(s_[j]);
      if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z') || f == '_' || f >= 0x80)) return false;
      while (j < s_.size() && s_[j] != '$') {
        unsigned char c = static_cast<unsigned char>(s_[j]);
        if (!identChar(c) || c == '$') return false;
        ++j;
      }
    }
    if (j >= s_.size()) return false;
    std::string_view tag = s_.substr(i_, j + 1 - i_);
    size_t end = s_.find(tag, j + 1);
    if (end == std::string_view::npos) {
      emit(Span::String, s_.size(), static_cast<uint16_t>(tag.size()), 0);
    } else {
      emit(Span::String, end + tag.size(), static_cast<uint16_t>(tag.size()),
           static_cast<uint16_t>(tag.size()));
    }
    return true;
  }

  void lineComment() {
    size_t nl = s_.find('\n', i_);
    emit(Span::Comment, nl == std::string_view::npos ? s_.size() : nl + 1);
  }

  void blockComment() {
    if (d_ == Dialect::MySQL) {
      size_t j = i_ + 2;
      if (j < s_.size() && s_[j] == 'M' && j + 1 < s_.size() && s_[j + 1] == '!') ++j;
      if (j < s_.size() && s_[j] == '!') {
        if (in_exec_) problem(kNestedExecReason);
        ++j;
        while (j < s_.size() && isDigit(s_[j])) ++j;
        in_exec_ = true;
        return emit(Span::ExecMark, j);
      }
      if (in_exec_) problem(kNestedExecReason);
    }
    const bool nests = d_ == Dialect::PostgreSQL || d_ == Dialect::SQLServer;
    size_t j = i_ + 2;
    int depth = 1;
    while (j + 1 < s_.size()) {
      if (s_[j] == '*' && s_[j + 1] == '/') {
        j += 2;
        if (--depth == 0) return emit(Span::Comment, j);
        continue;
      }
      if (nests && s_[j] == '/' && s_[j + 1] == '*') {
        ++depth;
        j += 2;
        continue;
      }
      ++j;
    }
    emit(Span::Comment, s_.size());
  }

  void problem(const char* why) {
    if (out_.problem.empty()) out_.problem = why;
  }

  void flushCode(size_t upto) {
    if (upto > code_start_) out_.pieces.push_back({Span::Code, s_.substr(code_start_, upto - code_start_)});
    code_start_ = upto;
  }

  void emit(Span kind, size_t end, uint16_t open = 0, uint16_t close = 0) {
    flushCode(i_);
    out_.pieces.push_back({kind, s_.substr(i_, end - i_), open, close});
    i_ = end;
    code_start_ = end;
  }

  std::string_view s_;
  Dialect d_;
  bool comments_;
  size_t i_ = 0;
  size_t code_start_ = 0;
  bool in_exec_ = false;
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

Lexed lexSQL(std::string_view statement, Dialect d, bool comments) {
  return Lexer(statement, d, comments).run();
}

}  // namespace tarnel::data
