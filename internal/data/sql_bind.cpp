// Parameter binding: :name outside quotes and comments becomes the client's
// placeholder, and its value goes to the argument list. It works on the
// dialect's tokens, so it binds exactly where the guard saw code, and it never
// glues a placeholder to a neighbouring word or "$" (on PostgreSQL "$q" and
// "$1" would make "$q$1", the start of a dollar quote the guard never saw).
#include <string>
#include <string_view>

#include "internal/data/guard.hpp"
#include "internal/data/sql.hpp"

namespace tarnel::data {

namespace {

bool nameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool nameChar(char c) {
  return nameStart(c) || (c >= '0' && c <= '9');
}
bool glues(char c) {
  return nameChar(c) || c == '$' || c == '@' || c == '#' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Bound Bind(std::string_view kind, std::string_view statement, const Params& params) {
  const bool numbered = kind == "postgres";
  Bound out;
  out.Text.reserve(statement.size() + 8);
  Lexed lx = lexSQL(statement, DialectOf(kind));
  size_t used = 0;
  const auto& toks = lx.tokens;
  for (size_t k = 0; k < toks.size(); ++k) {
    const Token& t = toks[k];
    used += t.raw.size();
    const bool param = t.kind == Tok::Punct && t.raw == ":" && k + 1 < toks.size() &&
                       toks[k + 1].kind == Tok::Word && nameStart(toks[k + 1].raw[0]);
    if (!param) {
      out.Text += t.raw;
      continue;
    }
    const std::string_view word = toks[k + 1].raw;
    size_t n = 0;
    while (n < word.size() && nameChar(word[n])) ++n;
    std::string name(word.substr(0, n));
    nlohmann::json v;
    if (params.is_object()) {
      auto it = params.find(name);
      if (it != params.end()) v = *it;
    }
    out.Args.push_back(std::move(v));
    if (!out.Text.empty() && glues(out.Text.back())) out.Text += ' ';
    if (numbered) {
      out.Text += '$';
      out.Text += std::to_string(out.Args.size());
    } else {
      out.Text += '?';
    }
    std::string_view rest = word.substr(n);
    if (!rest.empty()) {
      out.Text += ' ';
      out.Text += rest;
    } else if (k + 2 < toks.size() && !toks[k + 2].raw.empty() && glues(toks[k + 2].raw[0])) {
      out.Text += ' ';
    }
    used += word.size();
    ++k;
  }
  // A text the lexer refused is kept whole: the guard refuses it anyway.
  if (used < statement.size()) out.Text += statement.substr(used);
  return out;
}

}  // namespace tarnel::data
