/*
 * Cuts a form body that arrives in pieces into its parts, with a state machine over one buffer.
 * Feed appends bytes and step moves from state to state until the buffer holds too little to
 * decide, leaving the rest for the next call. A header block opens a new Part through startPart,
 * content flows through emit into the last Part and the running hash, and endPart stores the
 * digest. Done and Failed are final, and Finish turns any other state into a failure, so Error is
 * to be read after it.
 */
#include "tests/support/tarnel/multipart.hpp"

#include "internal/crypto/crypto.hpp"

#include <algorithm>
#include <cctype>

namespace tarnel::stub {
namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument's bytes, so it must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a parameter (name="value" or name=value) of a header value.
std::string param(std::string_view header, std::string_view name) {
  // The search begins after the first semicolon, skipping the main value. Looking for filename in
  // form-data; name="a"; filename="b.txt" first meets name, does not match, and goes on from the
  // next semicolon.
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) return "";
    pos = semi + 1;
    std::string_view rest = trim(header.substr(pos));
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(rest.substr(0, eq))) != lower(name)) continue;
    std::string_view v = rest.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" is read as a"b and the inner
        // quote does not end the value.
        if (v[i] == '\\' && i + 1 < v.size()) {
          out += v[++i];
        } else if (v[i] == '"') {
          break;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    size_t end = v.find(';');
    return std::string(trim(v.substr(0, end)));
  }
  return "";
}

}  // namespace

// Only this file sees the full type, which is why the destructor is defined here: unique_ptr needs
// the complete Hash to delete it.
struct MultipartReader::Hash {
  crypto::Sha256 sha;
};

std::string MultipartBoundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (lower(trim(content_type.substr(0, semi))) != "multipart/form-data") return "";
  return param(content_type, "boundary");
}

MultipartReader::MultipartReader(std::string boundary, size_t cap, bool hash)
    : delimiter_("\r\n--" + boundary), cap_(cap), hash_(hash) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

MultipartReader::~MultipartReader() = default;

// Bytes after the closing boundary are dropped, as are those after a failure.
void MultipartReader::Feed(std::string_view data) {
  if (state_ == State::Done || state_ == State::Failed) return;
  buf_.append(data);
  step();
}

void MultipartReader::Finish() {
  step();
  if (state_ == State::Failed) return;
  if (state_ != State::Done) {
    state_ = State::Failed;
    error_ = "the form ends without its closing boundary";
  }
}

// Size and the digest cover every byte, while Data stops at cap_. With a cap of 10, pieces of 8
// and 5 bytes give a Size of 13 and 10 bytes of Data.
void MultipartReader::emit(std::string_view content) {
  if (parts_.empty() || content.empty()) return;
  Part& p = parts_.back();
  p.Size += static_cast<int64_t>(content.size());
  if (p.Data.size() < cap_) p.Data.append(content.substr(0, cap_ - p.Data.size()));
  if (sha_) sha_->sha.Update(content);
}

// The block comes without its final line break, so the last line runs to the end of the block. An
// empty block still makes a part, with no name and no headers.
void MultipartReader::startPart(std::string_view block) {
  Part p;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    std::string lname = lower(name);
    if (lname == "content-disposition") {
      p.Name = param(value, "name");
      p.FileName = param(value, "filename");
    } else if (lname == "content-type") {
      p.ContentType = value;
    }
    p.Headers.emplace_back(std::move(name), std::move(value));
  }
  parts_.push_back(std::move(p));
  if (hash_) sha_ = std::make_unique<Hash>();
}

void MultipartReader::endPart() {
  if (parts_.empty() || !sha_) return;
  parts_.back().SHA256 = sha_->sha.FinalHex();
  sha_.reset();
}

void MultipartReader::step() {
  // The last keep bytes may be the start of a delimiter cut by the end of a piece, so they stay in
  // the buffer. For the boundary "abc" the delimiter has 7 bytes and 6 are kept.
  const size_t keep = delimiter_.size() - 1;
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
          return;
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from the end of an ordinary boundary line.
        if (buf_.size() < 2) return;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
          buf_.clear();
          return;
        }
        size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (buf_.size() > 1024) {
            state_ = State::Failed;
            error_ = "a boundary line that does not end";
          }
          return;
        }
        buf_.erase(0, eol + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        std::string_view block;
        size_t skip = 0;
        // A line break right away means a part without headers. It is tested first, as the search
        // below would run on into the content for a blank line.
        if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
          skip = 2;
        } else {
          size_t end = buf_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (buf_.size() > 65536) {
              state_ = State::Failed;
              error_ = "a part's headers exceed 64 KiB";
            }
            return;
          }
          block = std::string_view(buf_).substr(0, end);
          skip = end + 4;
        }
        // The block is a view into buf_, so it must be read before the erase.
        startPart(block);
        buf_.erase(0, skip);
        state_ = State::Content;
        break;
      }
      case State::Content: {
        size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          if (buf_.size() > keep) {
            emit(std::string_view(buf_).substr(0, buf_.size() - keep));
            buf_.erase(0, buf_.size() - keep);
          }
          return;
        }
        // The line break before the boundary belongs to the delimiter, so it is not counted as
        // content.
        emit(std::string_view(buf_).substr(0, at));
        endPart();
        buf_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Done:
      case State::Failed:
        return;
    }
  }
}

}  // namespace tarnel::stub
