/*
 * Checks the SNMP client's pure conversions by calling them directly, with no agent or socket. Raw
 * bytes go through the character set decoding and cleaning, OID texts through the prefix helpers,
 * and hand-built varbinds through toValue. Settings are merged with the defaults, and finished
 * values are compared in their JSON form. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "internal/fleet/snmp.hpp"

namespace tarnel::fleet {
namespace {

// Charset 0 stands for the fallback path, which 999 takes too. Literals such as "a\xC2\x85" "b"
// are split because a hex escape runs on through every hex digit after it and would swallow the b.
TEST(SnmpText, DecodesByCharacterSet) {
  struct Case {
    std::string bytes;
    int charset;
    std::string want;
  } cases[] = {
      {"\xD1", 0, "Ñ"},          // not UTF-8: Latin-1
      {"\xD1", 106, ""},         // not valid UTF-8: dropped
      {"\xD1", 3, ""},           //
      {"\xD1", 2004, "î"},       // hp-roman8
      {"\xC5", 2004, "é"},       //
      {"\xC5", 0, "Å"},          //
      {"\xA1\xFE", 2004, "À±"},  // both ends of the table
      {"a\x80\xA0\xFF"
       "b",
       2004, "ab"},              // unassigned bytes
      {"Tóner", 0, "Tóner"},     // valid UTF-8 stays
      {"Tóner", 999, "Tóner"},   // an unknown set is "unknown"
      {"T\xF3ner", 0, "Tóner"},  // Latin-1 ó
      {"line\nnext\0", 0, "linenext"},
      {std::string("  ready \x7f\0\0", 11), 0, "ready"},
      {"a\xC2\x85"
       "b",
       0, "ab"},                                     // C1 control U+0085
      {"ok\xEF\xBF\xBD", 106, "ok"},                 // a literal replacement character
      {"x\xE2\x82", 106, "x"},                       // a cut sequence
      {"\xC2\xA0 padded\xE3\x80\x80", 0, "padded"},  // Unicode blanks trimmed
  };
  // The bytes and the charset are printed on failure, as the rows have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(decodeText(c.bytes, c.charset), c.want) << c.bytes << " / " << c.charset;
  }
}

TEST(SnmpText, OIDHelpers) {
  EXPECT_EQ(trimDot("  .1.3.6.1 "), "1.3.6.1");
  EXPECT_EQ(trimDot("..1.3"), ".1.3");
  EXPECT_FALSE(under("1.3.6.1.2.1.43", "1.3.6.1.2.1.43"));
  // 430 begins with the characters of 43 but is a sibling, so a plain prefix test would fail here.
  EXPECT_FALSE(under("1.3.6.1.2.1.430", "1.3.6.1.2.1.43"));
  EXPECT_TRUE(under(".1.3.6.1.2.1.43.5", " 1.3.6.1.2.1.43"));
  EXPECT_EQ(suffix(".1.3.6.1.2.1.43.11.1.1.6.1.2", "1.3.6.1.2.1.43.11.1.1.6"), "1.2");
  EXPECT_EQ(suffix(".1.3.6.1.2.1.44.1", "1.3.6.1.2.1.43"), "1.3.6.1.2.1.44.1");
}

TEST(SnmpText, HexMAC) {
  // The length is given because the address starts with a zero byte, at which a string built from
  // the bare literal would end.
  EXPECT_EQ(hexMAC(std::string("\x00\x1b\xa9\x12\x34\x56", 6)), "00:1B:A9:12:34:56");
  EXPECT_EQ(hexMAC(std::string(6, '\0')), "");
  EXPECT_EQ(hexMAC(std::string(5, '\x01')), "");
  EXPECT_EQ(hexMAC(std::string(7, '\x01')), "");
}

TEST(SnmpSettings, BlanksTakeTheDefaults) {
  Settings d = ReadDefaults();
  // Each field has its own mark for "not set": a blank community, port 0, a zero timeout and
  // negative retries. The values expected below also pin what ReadDefaults returns.
  Settings got = Settings{"   ", 0, Duration::zero(), -1}.withDefaults(d);
  EXPECT_EQ(got.Community, "public");
  EXPECT_EQ(got.Port, 161);
  EXPECT_EQ(got.Timeout, std::chrono::seconds(2));
  EXPECT_EQ(got.Retries, 1);
  // 70000 is above the highest port, 65535, and a negative timeout counts as unset like zero does.
  got = Settings{" private ", 70000, std::chrono::milliseconds(-5), 0}.withDefaults(d);
  EXPECT_EQ(got.Community, " private ") << "a community is kept as given";
  EXPECT_EQ(got.Port, 161);
  EXPECT_EQ(got.Timeout, std::chrono::seconds(2));
  EXPECT_EQ(got.Retries, 0) << "zero retries stay zero";
  got = Settings{"x", 65535, std::chrono::milliseconds(10), 3}.withDefaults(d);
  EXPECT_EQ(got.Port, 65535);
  EXPECT_EQ(got.Timeout, std::chrono::milliseconds(10));
  EXPECT_EQ(got.Retries, 3);
}

TEST(SnmpValue, ConvertsByType) {
  auto vb = [](uint8_t tag, std::string content) {
    return ber::VarBind{*ber::ParseOID("1.3.6.1.2.1.1.1.0"), tag, std::move(content)};
  };
  // A counter too large for int64_t gives 0 in both Int and Text rather than wrapping to -1;
  // INT64_MAX, tried next, is the largest that is kept.
  auto v = toValue(vb(ber::TagCounter64, ber::UnsignedContent(UINT64_MAX)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Kind, KindInt);
  EXPECT_EQ(v->Int, 0);
  EXPECT_EQ(v->Text, "0");
  v = toValue(vb(ber::TagCounter64, ber::UnsignedContent(INT64_MAX)));
  EXPECT_EQ(v->Int, INT64_MAX);
  v = toValue(vb(ber::TagInteger, ber::IntegerContent(-3)));
  EXPECT_EQ(v->Text, "-3");
  v = toValue(vb(ber::TagTimeTicks, ber::UnsignedContent(123456)));
  EXPECT_EQ(v->Int, 123456) << "time ticks keep their raw count";
  v = toValue(vb(ber::TagOctetString, "\xD1\x00"));
  EXPECT_EQ(v->Kind, KindText);
  EXPECT_EQ(v->Text, "Ñ");
  EXPECT_EQ(v->Raw, "\xD1");
  v = toValue(vb(ber::TagObjectIdentifier, ber::OIDContent(*ber::ParseOID("1.3.6.1.4.1.11.2"))));
  EXPECT_EQ(v->Kind, KindOID);
  EXPECT_EQ(v->Text, "1.3.6.1.4.1.11.2");
  // Each content byte is one decimal part: C0 A8 01 0A gives 192.168.1.10.
  v = toValue(vb(ber::TagIpAddress, "\xC0\xA8\x01\x0A"));
  EXPECT_EQ(v->Text, "192.168.1.10");
  EXPECT_EQ(v->OID, "1.3.6.1.2.1.1.1.0");
  // These types give no value at all, which callers must tell apart from an empty text.
  for (uint8_t tag : {ber::TagNull, ber::TagOpaque, ber::TagNsapAddress, ber::TagBitString,
                      ber::TagNoSuchObject, ber::TagNoSuchInstance, ber::TagEndOfMibView}) {
    // The cast makes the message show the tag as a number, since a uint8_t would print as a
    // character.
    EXPECT_FALSE(toValue(vb(tag, ""))) << int(tag);
  }
}

TEST(SnmpValue, JsonForm) {
  Value v{"1.3.6.1", KindText, "ab", 0, "ab\xff"};
  // Raw is written in base64, as 0xFF cannot stand in JSON text: 61 62 FF becomes YWL/. The
  // comparison is on the dumped string, so key order counts too.
  EXPECT_EQ(ToJson(v).dump(), R"({"oid":"1.3.6.1","kind":0,"text":"ab","raw":"YWL/"})");
  // A zero Int and an empty Raw are left out, so a reader finds the zero only in the text.
  EXPECT_EQ(ToJson(Value{"1.3", KindInt, "0", 0, ""}).dump(), R"({"oid":"1.3","kind":1,"text":"0"})");
  EXPECT_EQ(ToJson(Value{"1.3", KindInt, "-7", -7, ""}).dump(),
            R"({"oid":"1.3","kind":1,"text":"-7","int":-7})");
}

}  // namespace
}  // namespace tarnel::fleet
