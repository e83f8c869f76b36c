// Text helpers over UTF-8 strings: trimming, ASCII case folding, splitting and
// joining, and counting or cutting by characters rather than bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::strutil {

// Unicode's White_Space characters.
bool IsSpaceRune(char32_t r);
// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);
// Removes leading and trailing bytes found in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Removes prefix (suffix) once when s begins (ends) with it.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

char ToLowerASCII(char c);
std::string ToLower(std::string_view s);  // ASCII letters only; other bytes unchanged
std::string ToUpper(std::string_view s);  // ASCII letters only; other bytes unchanged
// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool HasSuffixFold(std::string_view s, std::string_view suffix);
bool ContainsFold(std::string_view s, std::string_view sub);

// Splits around every sep: "a,b,,c" -> {"a","b","","c"}; "" -> {""}. An empty
// sep splits after each UTF-8 character.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// As Split, but at most n parts (n < 0: all); the last part holds the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Splits around runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The text before and after the first sep, or nullopt when sep is absent.
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s, std::string_view sep);
// Every non-overlapping old replaced by repl.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool ValidUTF8(std::string_view s);
// Each run of invalid bytes replaced by repl.
std::string ToValidUTF8(std::string_view s, std::string_view repl = "\xEF\xBF\xBD");
// The number of characters; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// The first n characters of s, never cutting one in two.
std::string_view TruncateRunes(std::string_view s, size_t n);

// Decodes one character at the start of s: the code point and its length in
// bytes; an invalid byte gives U+FFFD with length 1 (length 0 for empty s).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for invalid code points).
void AppendRune(std::string& out, char32_t r);

}  // namespace tarnel::strutil
