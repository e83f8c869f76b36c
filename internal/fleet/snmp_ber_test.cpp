/*
 * Checks the codec against fixed octets and by round trips through Encode and Decode. Hex helpers
 * keep the expected octets readable. Edge values are picked where the encoding changes length or
 * stops fitting, and broken messages are made by altering a good one so that each fails for its
 * own reason.
 */
#include "internal/fleet/snmp_ber.hpp"

#include <gtest/gtest.h>

namespace tarnel::fleet::ber {
namespace {

// Taken as unsigned char, since a negative char would index before the digit table.
std::string hex(std::string_view s) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// Reads two digits at a time; a single digit left at the end is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SnmpBer, EncodesAGetRequestAsNetSnmpDoes) {
  Message m;
  m.community = "public";
  m.pdu.type = TagGetRequest;
  m.pdu.request_id = 0x1234;
  // The value is empty and typed null, as a request only names what it wants.
  m.pdu.varbinds.push_back({*ParseOID("1.3.6.1.2.1.1.5.0"), TagNull, {}});
  // The bytes snmpget -v2c -c public sends for sysName.0 with request id 0x1234.
  EXPECT_EQ(hex(Encode(m)),
            "302702010104067075626c6963a01a02021234020100020100300e300c06082b060102010105000500");
}

TEST(SnmpBer, DecodesAResponseWithEveryValueType) {
  Message m;
  m.community = "c";
  m.pdu.type = TagResponse;
  m.pdu.request_id = 2147483647;
  m.pdu.error_status = 2;
  m.pdu.error_index = 1;
  // The last component is the largest that fits 32 bits, so it needs five octets.
  OID name = *ParseOID("1.3.6.1.4.1.55555.4294967295");
  for (auto [tag, content] : std::vector<std::pair<uint8_t, std::string>>{
           {TagInteger, IntegerContent(-129)},
           {TagOctetString, std::string("\0\xff", 2)},
           {TagObjectIdentifier, OIDContent(*ParseOID("2.999.3"))},
           {TagIpAddress, "\x0a\x01\x02\x03"},
           {TagCounter64, UnsignedContent(UINT64_MAX)},
           {TagEndOfMibView, ""},
       }) {
    // All the varbinds share one name: Decode keeps them in order and does not look for
    // duplicates.
    m.pdu.varbinds.push_back({name, tag, content});
  }
  auto d = Decode(Encode(m));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->community, "c");
  EXPECT_EQ(d->pdu.type, TagResponse);
  EXPECT_EQ(d->pdu.request_id, 2147483647);
  EXPECT_EQ(d->pdu.error_status, 2);
  ASSERT_EQ(d->pdu.varbinds.size(), 6u);
  EXPECT_EQ(OIDText(d->pdu.varbinds[0].name), "1.3.6.1.4.1.55555.4294967295");
  int64_t i = 0;
  ASSERT_TRUE(IntegerValue(d->pdu.varbinds[0].value, i));
  EXPECT_EQ(i, -129);
  // The explicit length matters on both sides, because the value starts with a zero octet.
  EXPECT_EQ(d->pdu.varbinds[1].value, std::string("\0\xff", 2));
  OID o;
  ASSERT_TRUE(OIDValue(d->pdu.varbinds[2].value, o));
  EXPECT_EQ(OIDText(o), "2.999.3");
  uint64_t u = 0;
  ASSERT_TRUE(UnsignedValue(d->pdu.varbinds[4].value, u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(d->pdu.varbinds[5].type, TagEndOfMibView);
}

// 70000 is 0x011170, so the value's length is written as 83 01 11 70, and the enclosing sequences
// need the long form as well.
TEST(SnmpBer, LongLengthsRoundTrip) {
  Message m;
  m.pdu.type = TagResponse;
  m.pdu.varbinds.push_back({*ParseOID("1.3.6"), TagOctetString, std::string(70000, 'x')});
  auto d = Decode(Encode(m));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pdu.varbinds[0].value.size(), 70000u);
}

// The pairs 127 and 128, and -128 and -129, lie on either side of the step from one octet to two.
TEST(SnmpBer, IntegerContents) {
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "0080"},
               {-1, "ff"},
               {-128, "80"},
               {-129, "ff7f"},
               {INT64_MIN, "8000000000000000"},
               {INT64_MAX, "7fffffffffffffff"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex(IntegerContent(c.v)), c.hex) << c.v;
    int64_t back = 0;
    ASSERT_TRUE(IntegerValue(unhex(c.hex), back));
    EXPECT_EQ(back, c.v);
  }
  int64_t v = 0;
  // Ten octets, yet the nine zeros only repeat the sign, so one octet is left to read.
  EXPECT_TRUE(IntegerValue(unhex("00000000000000000001"), v)) << "redundant sign bytes";
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(IntegerValue(unhex("00ffffffffffffffff"), v)) << "2^64-1 does not fit";
  EXPECT_FALSE(IntegerValue("", v));
}

TEST(SnmpBer, UnsignedContents) {
  EXPECT_EQ(hex(UnsignedContent(0)), "00");
  EXPECT_EQ(hex(UnsignedContent(255)), "00ff");
  EXPECT_EQ(hex(UnsignedContent(UINT64_MAX)), "00ffffffffffffffff");
  uint64_t u = 0;
  ASSERT_TRUE(UnsignedValue(unhex("ffffffff"), u)) << "a Counter32 sent without its leading zero";
  EXPECT_EQ(u, 4294967295u);
  // Nine octets with no leading zero to drop are more than 64 bits.
  EXPECT_FALSE(UnsignedValue(unhex("01ffffffffffffffff"), u));
}

TEST(SnmpBer, ParsesOIDTexts) {
  EXPECT_EQ(OIDText(*ParseOID(" .1.3.6.1 ")), "1.3.6.1");
  // Covers empty parts, too few components, letters and signs, first pairs that cannot be encoded,
  // and a component of 2^32.
  for (const char* bad : {"", ".", "1", "1.3.", "1..3", "a.b", "3.1", "1.40", "1.3.6.4294967296", "-1.3"}) {
    EXPECT_FALSE(ParseOID(bad)) << bad;
  }
  std::string longest = "1.3";
  // Two components plus 126 more make exactly the 128 allowed; one further must fail.
  for (int i = 2; i < 128; ++i) longest += ".1";
  EXPECT_TRUE(ParseOID(longest));
  EXPECT_FALSE(ParseOID(longest + ".1"));
}

TEST(SnmpBer, OrdersOIDs) {
  auto o = [](const char* s) { return *ParseOID(s); };
  // Components compare as numbers; as text, 10 would come before 2.
  EXPECT_LT(CompareOID(o("1.3.6.1.2"), o("1.3.6.1.10")), 0);
  EXPECT_LT(CompareOID(o("1.3.6"), o("1.3.6.0")), 0);
  EXPECT_EQ(CompareOID(o("1.3.6"), o("1.3.6")), 0);
  EXPECT_TRUE(OIDUnder(o("1.3.6.1"), o("1.3.6")));
  // An OID does not lie under itself, which a walk relies on to recognise a leaf.
  EXPECT_FALSE(OIDUnder(o("1.3.6"), o("1.3.6")));
  EXPECT_FALSE(OIDUnder(o("1.3.7.1"), o("1.3.6")));
}

TEST(SnmpBer, RefusesMalformedMessages) {
  Message m;
  m.community = "public";
  m.pdu.type = TagResponse;
  m.pdu.varbinds.push_back({*ParseOID("1.3.6.1"), TagInteger, IntegerContent(5)});
  std::string good = Encode(m);
  // The unaltered message must decode, or the failures below would prove nothing.
  ASSERT_TRUE(Decode(good));

  // The message is short enough for a one-octet length, so substr(2) drops exactly the outer tag
  // and length.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"indefinite length", "\x30\x80" + good.substr(2) + std::string("\0\0", 2)},
      {"length past the end", "\x30\x84\x7f\xff\xff\xff" + good.substr(2)},
      {"not a sequence", "\x31" + good.substr(1)},
      {"multi-byte tag", "\x3f\x01\x00"},
      {"five length bytes", std::string("\x30\x85\x00\x00\x00\x00\x01\x00", 8)},
  };
  // A variable name whose last sub-identifier is cut (high bit left set).
  std::string cut = good;
  // Finds the whole name TLV, 06 03 2b 06 01. Its last octet is at + 4, and setting the high bit
  // there announces a further octet that never comes.
  size_t at = cut.find(std::string("\x06\x03\x2b\x06\x01", 5));
  ASSERT_NE(at, std::string::npos);
  cut[at + 4] = '\x81';
  bad.push_back({"unfinished sub-identifier", cut});
  for (const auto& [why, bytes] : bad) {
    auto d = Decode(bytes);
    ASSERT_FALSE(d) << why;
    EXPECT_TRUE(Is(d.error(), ErrMalformed)) << why;
  }
}

TEST(SnmpBer, RefusesOversizedSubIdentifiers) {
  OID o;
  // 90 80 80 80 00 is 16 shifted left by 28, which is 2^32; one less, 8f ff ff ff 7f, is the
  // largest accepted.
  EXPECT_FALSE(OIDValue(unhex("2b9080808000"), o)) << "2^32 does not fit a sub-identifier";
  EXPECT_TRUE(OIDValue(unhex("2b8fffffff7f"), o));
  EXPECT_EQ(OIDText(o), "1.3.4294967295");
  EXPECT_FALSE(OIDValue(unhex("2bffffffffffffffffffff7f"), o));
  EXPECT_FALSE(OIDValue("", o));
}

}  // namespace
}  // namespace tarnel::fleet::ber
