// A streaming reader of multipart/form-data bodies: fed in pieces of any size,
// it keeps each part's headers, its first bytes, its size and its SHA-256, so
// that a large upload is checked without being held in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tarnel/server.hpp"

namespace tarnel::stub {

// The boundary of a multipart content type, or "" when it has none.
std::string MultipartBoundary(std::string_view content_type);

class MultipartReader {
 public:
  MultipartReader(std::string boundary, size_t cap, bool hash);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  void Feed(std::string_view data);
  // The end of the body: the parts read, or an error when the form was not closed.
  void Finish();

  std::vector<Part>& Parts() { return parts_; }
  const std::string& Error() const { return error_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Failed };
  void step();
  void emit(std::string_view content);
  void startPart(std::string_view header_block);
  void endPart();

  std::string delimiter_;  // "\r\n--" + boundary
  size_t cap_;
  bool hash_;
  State state_ = State::Preamble;
  std::string buf_;
  std::vector<Part> parts_;
  std::string error_;
  struct Hash;
  std::unique_ptr<Hash> sha_;
};

}  // namespace tarnel::stub
