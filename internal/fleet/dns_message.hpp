// A small DNS message codec (RFC 1035) for the printer-name questions: a
// builder of queries with name compression, and a parser of the header, the
// questions and the PTR, SRV and A records. The parser reads untrusted bytes:
// every read is bounds-checked and compression pointers may only point
// backwards, so a message cannot loop or reach outside itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::fleet::dns {

inline const Error ErrBadMessage = NewError("dns: malformed message");

inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t ClassIN = 1;

struct Header {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  uint16_t Questions = 0, Answers = 0, Authorities = 0, Additionals = 0;
};

struct Question {
  std::string Name;  // dotted, with the final dot
  uint16_t Type = TypePTR;
  uint16_t Class = ClassIN;
};

struct Record {
  std::string Name;  // owner, dotted with the final dot
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  std::string Target;  // PTR: the name pointed to; SRV: the target
  uint16_t Port = 0;   // SRV
  uint32_t A = 0;      // A: the address, host order
};

// A query of the given questions; names are compressed against earlier ones.
Result<std::string> BuildQuery(const Header& h, const std::vector<Question>& questions);

class Parser {
 public:
  explicit Parser(std::string_view msg) : msg_(msg) {}
  Result<Header> ReadHeader();
  // Skips the header's count of questions.
  Error SkipQuestions();
  // The next record of the message (answer, authority, additional in turn).
  Result<Record> ReadRecord();
  // A name at an offset, following compression pointers; advances *pos past it.
  Result<std::string> ReadName(size_t* pos) const;

 private:
  std::string_view msg_;
  size_t pos_ = 0;
  Header h_;
};

}  // namespace tarnel::fleet::dns
