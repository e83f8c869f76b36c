// The significant tokens of one statement, as the guard's rules and the
// table allow-list walk them (internal to the data module).
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/guard.hpp"

namespace tarnel::data::detail {

std::string lowerASCII(std::string_view s);

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

struct Stmt {
  static constexpr size_t kMaxDepth = 200;

  Stmt(std::string_view text, Dialect dialect);

  Dialect d;
  Lexed lx;
  std::vector<const Token*> t;  // the significant tokens
  std::vector<size_t> match;    // for each "(" the index of its ")" (t.size() when unclosed)
  std::vector<int> depth;       // bracket depth of each token

  size_t size() const { return t.size(); }
  bool punct(size_t i, std::string_view p) const {
    return i < t.size() && t[i]->kind == Tok::Punct && t[i]->raw == p;
  }
  // An unquoted word, compared without regard to ASCII case.
  bool word(size_t i, std::string_view lower) const;
  std::string lowerWord(size_t i) const;  // empty unless an unquoted word
  // A word or a quoted name: something that can name a table or a function.
  bool nameLike(size_t i) const {
    return i < t.size() && (t[i]->kind == Tok::Word || t[i]->kind == Tok::Name);
  }
};

}  // namespace tarnel::data::detail
