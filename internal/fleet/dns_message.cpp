/*
 * Writes DNS queries and reads the records out of DNS messages. BuildQuery stands alone and
 * remembers where each name suffix was written, so that later names can point to it. The Parser
 * keeps one position that moves forward through the message, so its calls must follow the message
 * order: ReadHeader, SkipQuestions, then ReadRecord once for each record the header counts.
 * ReadName serves them all and can look back into earlier bytes without moving that position.
 */
#include "internal/fleet/dns_message.hpp"

#include <map>

namespace tarnel::fleet::dns {

namespace {

void put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xFF));
}

bool get16(std::string_view m, size_t pos, uint16_t* v) {
  // Subtracts only after pos is known to lie within the message, so neither side of the test can
  // wrap around.
  if (pos > m.size() || m.size() - pos < 2) return false;
  *v = uint16_t((uint8_t(m[pos]) << 8) | uint8_t(m[pos + 1]));
  return true;
}

bool get32(std::string_view m, size_t pos, uint32_t* v) {
  uint16_t hi, lo;
  if (!get16(m, pos, &hi) || !get16(m, pos + 2, &lo)) return false;
  *v = (uint32_t(hi) << 16) | lo;
  return true;
}

// The labels of a dotted name; the final dot is optional.
Result<std::vector<std::string>> labelsOf(std::string_view name) {
  std::vector<std::string> out;
  if (name.ends_with('.')) name.remove_suffix(1);
  // A lone dot or an empty text is the root name, which has no labels. An empty label further in,
  // as in "a..b", is refused below.
  if (name.empty()) return out;
  size_t i = 0;
  for (;;) {
    size_t dot = name.find('.', i);
    std::string_view label = name.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (label.empty() || label.size() > 63) return Fail(Errorf("dns: bad label in %q", std::string(name)));
    out.emplace_back(label);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return out;
}

}  // namespace

// The question count comes from the list and the other three counts are written as zero, whatever
// the header holds.
Result<std::string> BuildQuery(const Header& h, const std::vector<Question>& questions) {
  std::string out;
  put16(out, h.ID);
  put16(out, h.Flags);
  put16(out, uint16_t(questions.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::map<std::string, size_t> offsets;  // lower-case suffix -> where it was written
  for (const auto& q : questions) {
    auto labels = labelsOf(q.Name);
    if (!labels) return Fail(labels.error());
    // Starts at one for the closing zero byte; each label adds its length byte. "_ipp.local."
    // takes 1 + 5 + 6 = 12 bytes.
    size_t total = 1;
    for (const auto& l : *labels) total += l.size() + 1;
    if (total > 255) return Fail(Errorf("dns: name too long: %q", q.Name));
    for (size_t i = 0; i < labels->size(); ++i) {
      // The key is the rest of the name from label i on. After "a.local." at offset 12, "local."
      // is known at 14, so "b.local." is written as its first label and the pointer C0 0E.
      std::string key;
      for (size_t j = i; j < labels->size(); ++j) {
        for (char c : (*labels)[j]) key.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
        key.push_back('.');
      }
      if (auto it = offsets.find(key); it != offsets.end()) {
        put16(out, uint16_t(0xC000 | it->second));
        // A pointer ends the name, so the closing zero byte must be skipped.
        goto next;
      }
      // A pointer has 14 bits for the offset. A suffix written further on still goes out in full
      // but is not remembered.
      if (out.size() < 0x4000) offsets.emplace(key, out.size());
      out.push_back(char((*labels)[i].size()));
      out += (*labels)[i];
    }
    out.push_back('\0');
  next:
    put16(out, q.Type);
    put16(out, q.Class);
  }
  return out;
}

Result<Header> Parser::ReadHeader() {
  if (msg_.size() < 12) return Fail(ErrBadMessage);
  uint16_t* fields[] = {&h_.ID, &h_.Flags, &h_.Questions, &h_.Answers, &h_.Authorities, &h_.Additionals};
  for (int i = 0; i < 6; ++i)
    if (!get16(msg_, size_t(i) * 2, fields[i])) return Fail(ErrBadMessage);
  pos_ = 12;
  return h_;
}

Result<std::string> Parser::ReadName(size_t* pos) const {
  std::string name;
  size_t p = *pos;
  size_t after = 0;  // where the caller goes on: past the first pointer
  bool jumped = false;
  // Each jump must go strictly backwards from where the current run of labels
  // began, so the walk ends; the wire length is capped besides.
  size_t run_start = p;
  size_t wire = 0;
  for (;;) {
    if (p >= msg_.size()) return Fail(ErrBadMessage);
    uint8_t len = uint8_t(msg_[p]);
    if ((len & 0xC0) == 0xC0) {
      uint16_t v;
      if (!get16(msg_, p, &v)) return Fail(ErrBadMessage);
      size_t target = v & 0x3FFF;
      if (target >= run_start) return Fail(ErrBadMessage);
      // Only the first pointer sets where the caller goes on; later jumps are inside bytes that
      // belong to other names.
      if (!jumped) after = p + 2;
      jumped = true;
      p = target;
      run_start = target;
      continue;
    }
    if ((len & 0xC0) != 0) return Fail(ErrBadMessage);  // the reserved label types
    if (len == 0) {
      ++p;
      break;
    }
    if (msg_.size() - p - 1 < len) return Fail(ErrBadMessage);
    wire += size_t(len) + 1;
    if (wire > 255) return Fail(ErrBadMessage);
    name.append(msg_.substr(p + 1, len));
    name.push_back('.');
    p += size_t(len) + 1;
  }
  if (name.empty()) name = ".";
  *pos = jumped ? after : p;
  return name;
}

Error Parser::SkipQuestions() {
  for (int i = 0; i < h_.Questions; ++i) {
    auto n = ReadName(&pos_);
    if (!n) return n.error();
    // ReadName leaves the position at most at the end of the message, so the subtraction cannot
    // wrap.
    if (msg_.size() - pos_ < 4) return ErrBadMessage;
    pos_ += 4;
  }
  return {};
}

Result<Record> Parser::ReadRecord() {
  Record r;
  auto n = ReadName(&pos_);
  if (!n) return Fail(n.error());
  r.Name = std::move(*n);
  uint16_t rdlen = 0;
  if (!get16(msg_, pos_, &r.Type) || !get16(msg_, pos_ + 2, &r.Class) || !get32(msg_, pos_ + 4, &r.TTL) ||
      !get16(msg_, pos_ + 8, &rdlen))
    return Fail(ErrBadMessage);
  pos_ += 10;
  if (msg_.size() - pos_ < rdlen) return Fail(ErrBadMessage);
  size_t body = pos_, end = pos_ + rdlen;
  // Moves past the data before looking at the type, so records of other types are skipped whole.
  pos_ = end;
  switch (r.Type) {
    case TypePTR: {
      size_t p = body;
      auto t = ReadName(&p);
      // The name may point back to earlier bytes, but its own bytes must end within this record's
      // data.
      if (!t || p > end) return Fail(ErrBadMessage);
      r.Target = std::move(*t);
      break;
    }
    case TypeSRV: {
      uint16_t prio, weight;
      // Six bytes of numbers and at least one for the target, as the root name is a single zero
      // byte.
      if (rdlen < 7 || !get16(msg_, body, &prio) || !get16(msg_, body + 2, &weight) ||
          !get16(msg_, body + 4, &r.Port))
        return Fail(ErrBadMessage);
      size_t p = body + 6;
      auto t = ReadName(&p);
      if (!t || p > end) return Fail(ErrBadMessage);
      r.Target = std::move(*t);
      break;
    }
    case TypeA:
      if (rdlen != 4 || !get32(msg_, body, &r.A)) return Fail(ErrBadMessage);
      break;
    default:
      break;
  }
  return r;
}

}  // namespace tarnel::fleet::dns
