/*
 * Writes and reads SNMP messages as nested tag, length and content triples. Encode works out sizes
 * first with the same helpers that later write the octets, so each size helper must stay in step
 * with its writer. Decode goes the other way: a Reader walks one level and hands out views of the
 * content, and a new Reader is opened on such a view to go one level down. The content functions
 * for integers and OIDs serve both Encode and Decode and callers that build or read varbind values
 * themselves.
 */
#include "internal/fleet/snmp_ber.hpp"

#include <charconv>

namespace tarnel::fleet::ber {

namespace {

// ---- encoding ----

void putLength(std::string& out, size_t n) {
  // Below 128 the length is its own single octet. From 128 on, a count octet with the high bit set
  // comes first: 127 gives 7f, 128 gives 81 80.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  // Octets are collected lowest first and written in reverse: 300 is stored as 2c 01 and goes out
  // as 82 01 2c.
  char buf[8];
  int k = 0;
  while (n > 0) {
    buf[k++] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | k));
  while (k > 0) out.push_back(buf[--k]);
}

// The size of a TLV whose content has n octets.
size_t tlvSize(size_t n) {
  // Must count what putLength writes. For n = 300, k ends at 3 and the whole TLV takes 1 + 3 + 300
  // = 304 octets.
  size_t k = 1;
  if (n >= 0x80) {
    for (size_t m = n; m > 0; m >>= 8) ++k;
  }
  return 1 + k + n;
}

// The caller must append exactly n octets of content after this, or the enclosing lengths no
// longer fit.
void putHeader(std::string& out, uint8_t tag, size_t n) {
  out.push_back(static_cast<char>(tag));
  putLength(out, n);
}

// The leading octets of two's complement content that only repeat the sign
// (all but the last can be such).
size_t signOnly(std::string_view c) {
  // An octet is dropped only if the next one still shows the same sign: 00 00 80 loses one 00 and
  // keeps the other, since 80 alone would read as -128.
  size_t start = 0;
  while (start + 1 < c.size()) {
    uint8_t b0 = static_cast<uint8_t>(c[start]);
    uint8_t b1 = static_cast<uint8_t>(c[start + 1]);
    if (!((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80)))) break;
    ++start;
  }
  return start;
}

// INTEGER content: minimal two's complement, most significant byte first.
struct IntegerOctets {
  char buf[8];
  size_t start = 0;
  explicit IntegerOctets(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    // All eight octets are laid out first and the redundant ones skipped after: -129 becomes six
    // ff, then ff 7f, so start is 6.
    for (int i = 7; i >= 0; --i) buf[7 - i] = static_cast<char>((u >> (i * 8)) & 0xFF);
    start = signOnly({buf, sizeof buf});
  }
  // The view points into this object, which must outlive it.
  std::string_view view() const { return {buf + start, sizeof buf - start}; }
};

void putInteger(std::string& out, int64_t v) {
  IntegerOctets o(v);
  putHeader(out, TagInteger, o.view().size());
  out.append(o.view());
}

size_t integerSize(int64_t v) {
  return tlvSize(IntegerOctets(v).view().size());
}

// OID content: the first two arcs in one sub-identifier, each in base 128.
template <typename Put>
void eachOIDOctet(const OID& oid, Put put) {
  // Splits the value into groups of seven bits, lowest first; ten groups are enough for 64 bits.
  // 55555 gives 3, 50, 3 and is written as 83 b2 03.
  auto one = [&put](uint64_t v) {
    char buf[10];
    int k = 0;
    do {
      buf[k++] = static_cast<char>(v & 0x7F);
      v >>= 7;
    } while (v > 0);
    while (k > 1) put(static_cast<char>(buf[--k] | 0x80));
    // The last group goes out without the high bit, which is how a reader knows the sub-identifier
    // ends here.
    put(buf[0]);
  };
  if (oid.size() < 2) {
    one(oid.empty() ? 0 : static_cast<uint64_t>(oid[0]) * 40);
    return;
  }
  // Added up in 64 bits, so a large second arc cannot wrap. 1.3 gives 43 (2b), and 2.999 gives
  // 1079 (88 37).
  one(static_cast<uint64_t>(oid[0]) * 40 + oid[1]);
  for (size_t i = 2; i < oid.size(); ++i) one(oid[i]);
}

// Counts by running the encoder itself, so the size cannot drift from the octets written.
size_t oidContentSize(const OID& oid) {
  size_t n = 0;
  eachOIDOctet(oid, [&n](char) { ++n; });
  return n;
}

// ---- decoding ----

// A read cursor over one level of TLVs.
struct Reader {
  std::string_view data;
  size_t pos = 0;

  bool empty() const { return pos >= data.size(); }

  // One TLV: its tag and its content.
  bool next(uint8_t& tag, std::string_view& content) {
    if (pos >= data.size()) return false;
    tag = static_cast<uint8_t>(data[pos++]);
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags are not SNMP's
    if (pos >= data.size()) return false;
    uint8_t first = static_cast<uint8_t>(data[pos++]);
    size_t len = 0;
    if (first < 0x80) {
      len = first;
    } else {
      int k = first & 0x7F;
      if (k == 0 || k > 4) return false;  // indefinite form, or absurdly long
      // Keeps the loop below inside the data; pos is never past the end here, so the subtraction
      // cannot wrap.
      if (data.size() - pos < static_cast<size_t>(k)) return false;
      for (int i = 0; i < k; ++i) len = (len << 8) | static_cast<uint8_t>(data[pos++]);
    }
    // Compares with what is left instead of adding len to pos, so a huge length cannot overflow
    // the check.
    if (len > data.size() - pos) return false;
    content = data.substr(pos, len);
    pos += len;
    return true;
  }

  // The cursor has moved even when the tag is the wrong one, so a false result cannot be followed
  // by a second try at the same TLV.
  bool expect(uint8_t want, std::string_view& content) {
    uint8_t tag = 0;
    return next(tag, content) && tag == want;
  }

  bool integer(int64_t& out) {
    std::string_view c;
    return expect(TagInteger, c) && IntegerValue(c, out);
  }
};

// Wrapping with %w keeps ErrMalformed recognisable to Is() behind the reason.
Error malformed(std::string_view why) {
  return Errorf("%w: %s", ErrMalformed, why);
}

}  // namespace

std::string OIDText(const OID& oid) {
  std::string out;
  out.reserve(oid.size() * 4);
  char buf[16];
  for (size_t i = 0; i < oid.size(); ++i) {
    if (i) out.push_back('.');
    // A 32-bit component has at most ten digits, so the buffer always suffices and the error code
    // needs no look.
    auto r = std::to_chars(buf, buf + sizeof buf, oid[i]);
    out.append(buf, r.ptr);
  }
  return out;
}

Result<OID> ParseOID(std::string_view text) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  std::string_view s = text;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  OID oid;
  size_t start = 0;
  // The bound includes s.size() so that an empty text or a trailing dot yields an empty part,
  // which is then refused.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint32_t v = 0;
    // from_chars stops quietly at the first non-digit, so the end pointer is compared too; a value
    // such as 4294967296 shows up in the error code.
    auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size()) {
      return Fail(Errorf("invalid OID %q", text));
    }
    oid.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The first two arcs share one number, so 1.40 would encode as 80 and read back as 2.0. Under 2
  // the limit keeps 80 plus the second arc within 32 bits.
  if (oid.size() < 2 || oid.size() > kMaxOIDLength || oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40) ||
      (oid[0] == 2 && oid[1] > UINT32_MAX - 80)) {
    return Fail(Errorf("invalid OID %q", text));
  }
  return oid;
}

int CompareOID(const OID& a, const OID& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool OIDUnder(const OID& oid, const OID& root) {
  // The size test must come first: std::equal reads root.size() components of oid.
  return oid.size() > root.size() && std::equal(root.begin(), root.end(), oid.begin());
}

std::string IntegerContent(int64_t v) {
  return std::string(IntegerOctets(v).view());
}

std::string UnsignedContent(uint64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
  size_t start = 0;
  while (start < 7 && out[start] == 0) ++start;
  out.erase(0, start);
  // Without the extra zero, 255 would go out as ff and read as -1. The zero-stripping loop leaves
  // at least one octet, so out[0] exists even for 0.
  if (static_cast<uint8_t>(out[0]) & 0x80) out.insert(out.begin(), '\0');
  return out;
}

std::string OIDContent(const OID& oid) {
  std::string out;
  eachOIDOctet(oid, [&out](char c) { out.push_back(c); });
  return out;
}

bool IntegerValue(std::string_view c, int64_t& out) {
  if (c.empty()) return false;
  // Leading bytes that only repeat the sign carry nothing.
  const size_t start = signOnly(c);
  // 00 followed by eight ff keeps its zero, counts nine octets and is refused; nine 00 and a 01
  // shrink to one octet.
  if (c.size() - start > 8) return false;
  // Starting from all ones extends the sign of short content: ff 7f gives -129, not 65407.
  uint64_t u = (static_cast<uint8_t>(c[start]) & 0x80) ? ~uint64_t{0} : 0;
  for (size_t i = start; i < c.size(); ++i) u = (u << 8) | static_cast<uint8_t>(c[i]);
  out = static_cast<int64_t>(u);
  return true;
}

bool UnsignedValue(std::string_view c, uint64_t& out) {
  if (c.empty()) return false;
  // Agents that forget the leading zero of a value with its high bit set are
  // still read as unsigned, as every SNMP toolkit does.
  size_t start = 0;
  while (start + 1 < c.size() && c[start] == 0) ++start;
  if (c.size() - start > 8) return false;
  uint64_t u = 0;
  for (size_t i = start; i < c.size(); ++i) u = (u << 8) | static_cast<uint8_t>(c[i]);
  out = u;
  return true;
}

bool OIDValue(std::string_view c, OID& out) {
  // A failure may leave the components read so far in out, so use it only when the result is true.
  out.clear();
  if (c.empty()) return false;
  uint64_t v = 0;
  bool first = true;
  size_t digits = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(c[i]);
    if (++digits > 10) return false;  // more than 64 bits
    v = (v << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      first = false;
      // Undoes the joining of the first two arcs: 43 gives 1.3, and 1079 gives 2.999, as
      // everything from 80 up belongs to arc 2.
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      uint64_t rest = v - a * 40;
      if (rest > UINT32_MAX) return false;
      out.push_back(static_cast<uint32_t>(a));
      out.push_back(static_cast<uint32_t>(rest));
    } else {
      if (v > UINT32_MAX) return false;
      out.push_back(static_cast<uint32_t>(v));
    }
    if (out.size() > kMaxOIDLength) return false;
    v = 0;
    digits = 0;
  }
  return digits == 0;  // the last sub-identifier must be complete
}

// The sizes are worked out from the inside first, so that the message is
// written in one pass into one buffer.
std::string Encode(const Message& m) {
  auto varbindContent = [](const VarBind& vb) {
    return tlvSize(oidContentSize(vb.name)) + tlvSize(vb.value.size());
  };
  size_t vbl = 0;
  for (const auto& vb : m.pdu.varbinds) vbl += tlvSize(varbindContent(vb));
  // For a get of 1.3.6.1.2.1.1.5.0 with id 0x1234 the name takes 8 octets, the varbind 12, the
  // list 14, the PDU 4 + 3 + 3 + 16 = 26 and the body 3 + 8 + 28 = 39.
  const size_t pdu = integerSize(m.pdu.request_id) + integerSize(m.pdu.error_status) +
                     integerSize(m.pdu.error_index) + tlvSize(vbl);
  const size_t body = integerSize(m.version) + tlvSize(m.community.size()) + tlvSize(pdu);
  std::string out;
  out.reserve(tlvSize(body));
  putHeader(out, TagSequence, body);
  putInteger(out, m.version);
  putHeader(out, TagOctetString, m.community.size());
  out.append(m.community);
  putHeader(out, m.pdu.type, pdu);
  putInteger(out, m.pdu.request_id);
  putInteger(out, m.pdu.error_status);
  putInteger(out, m.pdu.error_index);
  putHeader(out, TagSequence, vbl);
  for (const auto& vb : m.pdu.varbinds) {
    putHeader(out, TagSequence, varbindContent(vb));
    putHeader(out, TagObjectIdentifier, oidContentSize(vb.name));
    eachOIDOctet(vb.name, [&out](char c) { out.push_back(c); });
    putHeader(out, vb.type, vb.value.size());
    // The value is copied as it stands; that it suits vb.type is up to whoever built the varbind.
    out.append(vb.value);
  }
  return out;
}

Result<Message> Decode(std::string_view data) {
  Reader top{data};
  std::string_view body;
  if (!top.expect(TagSequence, body)) return Fail(malformed("no message sequence"));
  if (!top.empty()) return Fail(malformed("bytes after the message"));

  Message m;
  Reader r{body};
  if (!r.integer(m.version)) return Fail(malformed("bad version"));
  std::string_view community;
  if (!r.expect(TagOctetString, community)) return Fail(malformed("bad community"));
  // Copied, as are the values below, because the views point into data and the message may outlive
  // it.
  m.community = std::string(community);
  std::string_view pdu;
  uint8_t pdu_type = 0;
  if (!r.next(pdu_type, pdu)) return Fail(malformed("no PDU"));
  // The top three bits must say context class, constructed: a2 passes, 30 does not. Which PDU it
  // is remains for the caller to check.
  if ((pdu_type & 0xE0) != 0xA0) return Fail(malformed("not a PDU"));
  if (!r.empty()) return Fail(malformed("bytes after the PDU"));
  m.pdu.type = pdu_type;

  Reader p{pdu};
  if (!p.integer(m.pdu.request_id) || !p.integer(m.pdu.error_status) || !p.integer(m.pdu.error_index)) {
    return Fail(malformed("bad PDU header"));
  }
  std::string_view vbl;
  if (!p.expect(TagSequence, vbl)) return Fail(malformed("bad variable bindings"));
  if (!p.empty()) return Fail(malformed("bytes after the variable bindings"));

  Reader l{vbl};
  // An empty list is accepted and gives a message without varbinds.
  while (!l.empty()) {
    std::string_view one;
    if (!l.expect(TagSequence, one)) return Fail(malformed("bad variable binding"));
    Reader v{one};
    std::string_view name;
    VarBind vb;
    if (!v.expect(TagObjectIdentifier, name) || !OIDValue(name, vb.name)) {
      return Fail(malformed("bad variable name"));
    }
    std::string_view value;
    if (!v.next(vb.type, value)) return Fail(malformed("bad variable value"));
    if (!v.empty()) return Fail(malformed("bytes after a variable"));
    vb.value = std::string(value);
    m.pdu.varbinds.push_back(std::move(vb));
  }
  return m;
}

}  // namespace tarnel::fleet::ber
