// Parameter binding: :name outside quotes and comments becomes the client's
// placeholder, and its value goes to the argument list.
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

}  // namespace

Bound Bind(std::string_view kind, std::string_view statement, const Params& params) {
  const bool numbered = kind == "postgres";
  Bound out;
  out.Text.reserve(statement.size() + 8);
  Lexed lx = lexSQL(statement, DialectOf(kind), true);
  for (const Piece& p : lx.pieces) {
    if (p.kind != Span::Code) {
      out.Text += p.text;
      continue;
    }
    std::string_view s = p.text;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
        out.Text += "::";
        i += 2;
        continue;
      }
      if (s[i] == ':' && i + 1 < s.size() && nameStart(s[i + 1])) {
        size_t j = i + 1;
        while (j < s.size() && nameChar(s[j])) ++j;
        std::string name(s.substr(i + 1, j - i - 1));
        nlohmann::json v;
        if (params.is_object()) {
          auto it = params.find(name);
          if (it != params.end()) v = *it;
        }
        out.Args.push_back(std::move(v));
        if (numbered) {
          out.Text += '$';
          out.Text += std::to_string(out.Args.size());
        } else {
          out.Text += '?';
        }
        i = j;
        continue;
      }
      out.Text += s[i];
      ++i;
    }
  }
  return out;
}

}  // namespace tarnel::data
