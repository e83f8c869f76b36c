/*
 * Checks the IPP codec from three sides: messages encoded and decoded again, bytes written out by
 * hand in hex, and libcups as a second codec. One sample message holding a value of every syntax
 * feeds the round trip, the stream tests and the libcups reading test, and structural equality
 * then compares group order, attribute order and values together. Tests that append a document
 * after the message check that decoding ends exactly where the message does. The refusal tests
 * match part of the error text as well as the failure, so that a case cannot pass by being refused
 * for another reason.
 */
#include "internal/ipp/ipp_codec.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/ipp/cups_oracle_test.hpp"

namespace tarnel::ipp {
namespace {

using ::testing::HasSubstr;

// Lower-case, two digits a byte. The loop variable is unsigned so that a byte such as 0xff prints
// as "ff" and not as a negative number.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Collects the hex digits first and pairs them afterwards, so spaces may stand anywhere in the
// input, even inside a byte: "0200 0002" gives the four bytes 02 00 00 02.
std::string unhex(std::string_view h) {
  std::string out;
  std::string digits;
  for (char c : h) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  // The bound i + 1 keeps substr on whole pairs: an odd digit at the end is dropped, and an empty
  // input gives an empty string.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// One message with a value of every syntax, collections nested two deep,
// several groups of the same tag and values of many kinds in one attribute.
Message everything() {
  Message m;
  m.Ver = {2, 0};
  m.Code = 0x0002;
  m.RequestID = 0x01020304;
  // The reference points into the Groups vector, which may move its elements when it grows. Each
  // group is therefore filled completely before the next AddGroup; a new attribute for op has to
  // go above the line that adds the job group.
  auto& op = m.AddGroup(GroupTag::Operation);
  op.Add("attributes-charset", Value::Charset("utf-8"));
  op.Add("attributes-natural-language", Value::Language("en"));
  op.Add("printer-uri", Value::Uri("ipp://127.0.0.1:631/ipp/print"));
  op.Add("job-name", Value::WithLanguage(Tag::NameWithLanguage, "es-ES", "Factura ñ €"));
  op.Add("document-format", Value::MimeType("application/pdf"));
  // The length is passed explicitly because the literal starts with a zero byte; built from the
  // pointer alone, the string would be empty.
  op.Add("job-password", Value::Octets(std::string("\x00\x01\xff 12", 5)));
  auto& job = m.AddGroup(GroupTag::Job);
  job.Add("copies", Value::Integer(-7));
  // Three values under one name, the last being the largest an int32_t holds.
  job.Add("finishings", {Value::Enum(3), Value::Enum(4), Value::Enum(0x7fffffff)});
  job.Add("job-message", Value::WithLanguage(Tag::TextWithLanguage, "de", "Grüße"));
  job.Add("page-ranges", {Value::RangeOf(1, 3), Value::RangeOf(-5, 2147483647)});
  job.Add("printer-resolution", Value::Res(600, 1200, 3));
  // Values at the edges of their fields: a leap day, a leap second (60) and a negative UTC offset
  // with minutes.
  job.Add("date-time-at-creation", Value::Date(DateTime{2024, 2, 29, 23, 59, 60, 9, '-', 5, 30}));
  // The empty text and the NoValue entry both go out with no value bytes, so only their tags tell
  // them apart when they are read back.
  job.Add("mixed", {Value::Keyword("one"), Value::Integer(2), Value::Boolean(false),
                    Value::OutOfBand(Tag::NoValue), Value::Text("")});
  job.Add("job-hold-until", Value::OutOfBand(Tag::Unknown));
  Collection size{Attribute{"x-dimension", {Value::Integer(21000)}},
                  Attribute{"y-dimension", {Value::Integer(29700)}}};
  Collection media{Attribute{"media-size", {Value::Coll(size)}},
                   Attribute{"media-source", {Value::Keyword("tray-1"), Value::Keyword("auto")}},
                   Attribute{"media-type", {Value::Keyword("stationery")}}};
  // Two collection values in one attribute: the second has to open as a further value of media-col
  // after the first has closed, not as a member of the first.
  job.Add("media-col", {Value::Coll(media), Value::Coll({Attribute{"media-key", {Value::Keyword("a4")}}})});
  // Follows another job group directly. A decoder that merged neighbouring groups of one tag would
  // fail the equality checks.
  m.AddGroup(GroupTag::Job).Add("second-job-group", Value::Boolean(true));
  m.AddGroup(GroupTag::Unsupported).Add("sides", Value::OutOfBand(Tag::Unsupported));
  return m;
}

// The appended text must not count towards used, which has to equal the encoded length exactly; a
// caller finds the document at that offset.
TEST(IppCodec, EncodesAndDecodesEverySyntax) {
  Message m = everything();
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  size_t used = 0;
  auto back = Decode(*bytes + "%PDF-1.7 the document", &used);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(used, bytes->size());
}

// Pins the exact bytes, which a round trip alone cannot do, since an encoder and a decoder sharing
// one mistake would still agree.
TEST(IppCodec, WireLayoutOfASmallRequest) {
  Message m;
  m.Ver = {1, 1};
  m.Code = 0x000B;
  m.RequestID = 1;
  auto& g = m.AddGroup(GroupTag::Operation);
  g.Add("attributes-charset", Value::Charset("utf-8"));
  // The name is 20 bytes long, hence 0014 after the tag. The second value repeats the tag with a
  // name length of 0000, which marks it as belonging to the attribute before it.
  g.Add("requested-attributes", {Value::Keyword("a"), Value::Keyword("bc")});
  // The value length 0008 covers both inner length fields and both strings: 2 + 2 for "en" and 2 +
  // 2 for "hi".
  g.Add("lang", Value::WithLanguage(Tag::TextWithLanguage, "en", "hi"));
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(*bytes),
            "0101000b00000001"  // version, operation, request id
            "01"                // operation group
            "470012" +
                hex("attributes-charset") + "0005" + hex("utf-8") +  //
                "440014" + hex("requested-attributes") + "000161" +  // first value
                "4400000002" + hex("bc") +                           // additional value
                "350004" + hex("lang") + "0008" + "0002" + hex("en") + "0002" + hex("hi") +  //
                "03");
}

TEST(IppCodec, StreamDecodingStopsRightAfterTheEndTag) {
  auto bytes = Encode(everything());
  ASSERT_TRUE(bytes);
  const std::string doc = "%PDF-1.4\nrest of the document";
  const std::string wire = *bytes + doc;
  // The fixed seed gives the same chunk sizes on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    size_t pos = 0;
    // Readers that hand out one byte, or chunks of any size, at a time.
    ReadFunc read = [&](char* buf, size_t n) -> Result<size_t> {
      // Returns at most what was asked for, what is left and the round's chunk size: one byte in
      // round 0, otherwise 1 to 97. Short reads are thus normal here, and the decoder has to keep
      // asking until it has enough.
      size_t k = std::min({n, wire.size() - pos, round == 0 ? size_t{1} : size_t{1} + rng() % 97});
      std::memcpy(buf, wire.data() + pos, k);
      pos += k;
      return k;
    };
    auto m = DecodeFrom(read);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(*m, everything());
    // pos counts every byte handed out, so a decoder that read ahead even one byte past the end
    // tag would leave the document without its beginning.
    EXPECT_EQ(wire.substr(pos), doc);
  }
}

TEST(IppCodec, StreamErrorsComeBackAsTheyAre) {
  const Error broken = NewError("connection reset");
  auto bytes = *Encode(everything());
  size_t pos = 0;
  ReadFunc read = [&](char* buf, size_t n) -> Result<size_t> {
    // Fails instead of returning 0, because 0 means the end of the data and would make this a
    // cut-off message. Twenty bytes cover the 8-byte header, the group tag, the value tag, the
    // name length and 8 of the 18 bytes of "attributes-charset", so the stream breaks in the
    // middle of a name.
    if (pos >= 20) return Fail(broken);
    size_t k = std::min<size_t>(n, 20 - pos);
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return k;
  };
  auto m = DecodeFrom(read);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), broken));
  // Callers tell a bad message from a broken connection by this distinction, so the stream's error
  // must not be wrapped as malformed.
  EXPECT_FALSE(Is(m.error(), ErrMalformed));
}

TEST(IppCodec, StreamDecodingHasASizeLimit) {
  auto bytes = *Encode(everything());
  size_t pos = 0;
  ReadFunc read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return k;
  };
  auto m = DecodeFrom(read, 64);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrMalformed));
  EXPECT_THAT(m.error().Text(), HasSubstr("longer than 64 bytes"));
  // The limit also bounds what is pulled from the stream: the decoder must give up before asking
  // for byte 65, not after reading it.
  EXPECT_LE(pos, 64u);
}

// Each known attribute after an odd one shows that decoding resumed at the right byte. For
// example, 4b 0003 616263 0004 77787978 is an attribute "abc" with the four raw bytes "wxyx", and
// the integer "n" must follow directly.
TEST(IppCodec, UnknownTagsAreSkippedByTheirLength) {
  // An attribute of an unregistered string tag (0x4b), one of a tag past the
  // known ranges (0x80), and an extension value, each followed by a known one.
  const std::string wire = unhex(
      "0200 0002 00000009 01"
      "4b 0003 616263 0004 77787978"
      "21 0001 6e 0004 00000005"
      "80 0001 7a 0002 0102"
      "7f 0003 657874 0006 40000001 6869"
      "44 0001 6b 0002 6f6b"
      "03");
  auto m = Decode(wire);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->Groups.size(), 1u);
  const auto& a = m->Groups[0].Attributes;
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].Values[0], Value::String(static_cast<Tag>(0x4b), "wxyx"));
  // The data is held as a string, yet TextValue goes by the tag, so raw bytes of an unnamed tag
  // are not passed off as text.
  EXPECT_EQ(a[0].Values[0].TextValue(), nullptr);
  EXPECT_EQ(a[1].Values[0].Int(), 5);
  EXPECT_EQ(a[2].Values[0], Value::String(static_cast<Tag>(0x80), "\x01\x02"));
  // The four bytes of the real type stay at the front of the value, giving six bytes with "hi".
  // Encoding can then write them back unchanged.
  EXPECT_EQ(a[3].Values[0], Value::String(Tag::Extension, std::string("\x40\x00\x00\x01hi", 6)));
  EXPECT_EQ(*a[4].Values[0].TextValue(), "ok");
  // And they go out again as they came.
  EXPECT_EQ(*Encode(*m), wire);
}

TEST(IppCodec, MalformedMessagesAreRefused) {
  // A complete 8-byte header: version 2.0, code 0x000b, request id 1. Cases that need an open
  // group add 01 themselves.
  const std::string head = "0200000b00000001";
  struct Case {
    const char* name;
    std::string hex;
    const char* why;
  };
  // Lengths inside a value must add up to the value's own length. In 0006 0000 0005 6566 the text
  // claims five bytes where two remain; in 0007 0000 0001 656603 it claims one and leaves two
  // over, the final 03 being part of the value and not the end tag.
  const Case cases[] = {
      {"empty", "", "shorter than its header"},
      {"short header", "02000b", "shorter than its header"},
      {"no end tag", head + "01", "no end-of-attributes tag"},
      {"attribute before any group", head + "21 0001 61 0004 00000001 03", "before any group"},
      {"additional value first", head + "01 21 0000 0004 00000001 03", "additional value without"},
      {"group tag zero", head + "00 03", "group tag 0x00"},
      {"name cut short", head + "01 21 0005 6162", "attribute name cut short"},
      {"value cut short", head + "01 21 0001 61 0004 0000", "attribute value cut short"},
      {"integer of three bytes", head + "01 21 0001 61 0003 000001 03", "integer value of 3 bytes"},
      {"boolean of two bytes", head + "01 22 0001 61 0002 0001 03", "boolean value of 2 bytes"},
      {"date of ten bytes", head + "01 31 0001 61 000a 00000000000000000000 03", "dateTime"},
      {"resolution of eight bytes", head + "01 32 0001 61 0008 0000000000000000 03", "resolution"},
      {"range of nine bytes", head + "01 33 0001 61 0009 000000000000000000 03", "rangeOfInteger"},
      {"language longer than the value", head + "01 35 0001 61 0004 0009 6566 03", "string with language"},
      {"text longer than the value", head + "01 35 0001 61 0006 0000 0005 6566 03", "string with language"},
      {"text shorter than the value", head + "01 35 0001 61 0007 0000 0001 656603", "string with language"},
      {"end of collection not begun", head + "01 37 0001 61 0000 03", "not begun"},
      {"member name outside a collection", head + "01 4a 0001 61 0001 62 03", "outside a collection"},
      {"collection without end", head + "01 34 0001 63 0000 4a 0000 0001 6d 21 0000 0004 00000001 03",
       "delimiter inside a collection"},
      {"collection at the end of the data", head + "01 34 0001 63 0000", "collection without its end"},
      {"member value without member name", head + "01 34 0001 63 0000 21 0000 0004 00000001 37 0000 0000 03",
       "without a member name"},
      {"named value inside a collection", head + "01 34 0001 63 0000 4a 0001 78 0001 6d 37 0000 0000 03",
       "named value inside"},
      {"member without a value", head + "01 34 0001 63 0000 4a 0000 0001 6d 37 0000 0000 03",
       "member \"m\" without a value"},
      {"empty member name", head + "01 34 0001 63 0000 4a 0000 0000 37 0000 0000 03", "empty member name"},
  };
  for (const auto& c : cases) {
    auto m = Decode(unhex(c.hex));
    // ASSERT, because the lines below read the error, which exists only on failure. It ends the
    // whole test at the first message accepted, so later cases do not run then.
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(Is(m.error(), ErrMalformed)) << c.name;
    EXPECT_THAT(m.error().Text(), HasSubstr(c.why)) << c.name;
    EXPECT_THAT(m.error().Text(), HasSubstr("malformed IPP message: ")) << c.name;
  }
}

TEST(IppCodec, DeepCollectionsAreRefusedWithoutExhaustingTheStack) {
  std::string wire = unhex("0200000b00000001 01 34 0001 63 0000");
  // Each round opens one more collection in 11 bytes: a member name "m" (6 bytes) and a begin tag
  // with empty name and value (5). The whole is about 55,000 bytes, far below kMaxMessageBytes, so
  // the depth has to be what stops it. No collection is ever closed, so the refusal must also come
  // on the way down.
  for (int i = 0; i < 5000; ++i) wire += unhex("4a 0000 0001 6d 34 0000 0000");
  auto m = Decode(wire);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), HasSubstr("nested too deep"));
}

TEST(IppCodec, MessagesThatCannotGoOnTheWire) {
  struct Case {
    const char* name;
    Value v;
    const char* why;
  };
  // Value is an aggregate, so its tag and data can be set to disagree, which most of these cases
  // do. The length cases turn on the two-byte length field, which ends at 65535: a text of 65532
  // bytes would fit alone, but with "en" and two inner length fields it makes 65538.
  const Case cases[] = {
      {"integer tag with text", Value{Tag::Integer, std::string("1")}, "without an integer"},
      {"out-of-band value with data", Value{Tag::NoValue, std::string("x")}, "out-of-band value with data"},
      {"delimiter as value tag", Value{static_cast<Tag>(0x03), std::monostate{}}, "delimiter"},
      {"collection end as a value", Value{Tag::EndCollection, std::monostate{}}, "collection delimiters"},
      {"member name as a value", Value{Tag::MemberAttrName, std::string("m")}, "collection delimiters"},
      {"text too long", Value::Text(std::string(70000, 'x')), "too long"},
      {"text with language too long",
       Value::WithLanguage(Tag::TextWithLanguage, "en", std::string(65532, 'x')), "too long"},
      {"extension without its type", Value{Tag::Extension, std::string("ab")}, "four-byte type"},
      {"member without values", Value::Coll({Attribute{"m", {}}}), "without values"},
      {"member without a name", Value::Coll({Attribute{"", {Value::Integer(1)}}}), "without a name"},
      {"keyword tag with a number", Value{Tag::Keyword, int32_t{1}}, "takes a string"},
  };
  for (const auto& c : cases) {
    // A fresh message with a valid group and name for each case, leaving the value as the only
    // thing to refuse.
    Message m;
    m.AddGroup(GroupTag::Operation).Add("attr", c.v);
    auto bytes = Encode(m);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_THAT(bytes.error().Text(), HasSubstr(c.why)) << c.name;
  }
  Message no_values;
  // The explicit vector type selects the overload taking a list of values, which can be empty.
  no_values.AddGroup(GroupTag::Operation).Add("empty", std::vector<Value>{});
  EXPECT_THAT(Encode(no_values).error().Text(), HasSubstr("\"empty\": no values"));
  Message no_name;
  // On the wire an empty name means a further value of the previous attribute, so a nameless
  // attribute could not be read back as one.
  no_name.AddGroup(GroupTag::Operation).Add("", Value::Integer(1));
  EXPECT_FALSE(Encode(no_name));
  Message end_group;
  // End is a member of GroupTag, but its byte closes the message, so it cannot open a group.
  end_group.AddGroup(GroupTag::End);
  EXPECT_THAT(Encode(end_group).error().Text(), HasSubstr("not a group tag"));
}

TEST(IppCodec, GatherKeepsTheFirstOfEachName) {
  Message m;
  m.AddGroup(GroupTag::Operation).Add("a", Value::Integer(1));
  auto& p = m.AddGroup(GroupTag::Printer);
  p.Add("a", Value::Integer(2));
  p.Add("b", Value::Integer(3));
  auto all = Gather(m);
  // Checked before the lookups, since operator[] on a missing name would insert a null pointer
  // that the next lines dereference.
  ASSERT_EQ(all.size(), 2u);
  // The operation group comes first, so its 1 wins over the printer group's 2.
  EXPECT_EQ(all["a"]->Values[0].Int(), 1);
  EXPECT_EQ(all["b"]->Values[0].Int(), 3);
}

// ---- libcups as the independent codec --------------------------------------

TEST(IppCodecWithCups, CupsReadsWhatWeWrite) {
  Message m = everything();
  // libcups refuses a set of values of unrelated syntaxes, which we read.
  auto& job = m.Groups[1].Attributes;
  // The erase keeps the remaining attributes in order, which the comparison with m at the end
  // depends on.
  job.erase(std::remove_if(job.begin(), job.end(), [](const Attribute& a) { return a.Name == "mixed"; }),
            job.end());
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes);
  size_t used = 0;
  auto theirs = cupstest::Read(*bytes + "DOC", &used);
  ASSERT_TRUE(theirs) << "libcups refused our message";
  EXPECT_EQ(used, bytes->size());
  EXPECT_EQ(cupstest::ToOurs(theirs.get()), m);
}

TEST(IppCodecWithCups, WeReadWhatCupsWrites) {
  // ippNewRequest adds the charset and natural-language attributes itself, so the operation group
  // starts with two attributes that are not listed here.
  cupstest::IppPtr m(ippNewRequest(IPP_OP_CREATE_JOB));
  ippSetRequestId(m.get(), 42);
  ippSetVersion(m.get(), 1, 1);
  ippAddString(m.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipps://[::1]:631/ipp/print");
  ippAddString(m.get(), IPP_TAG_OPERATION, IPP_TAG_NAMELANG, "job-name", "fr-CA", "Reçu n° 7");
  ippAddString(m.get(), IPP_TAG_JOB, IPP_TAG_TEXTLANG, "job-message-to-operator", "ja", "こんにちは");
  const char* sides[] = {"one-sided", "two-sided-long-edge"};
  ippAddStrings(m.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides-supported", 2, nullptr, sides);
  ippAddOutOfBand(m.get(), IPP_TAG_JOB, IPP_TAG_NOVALUE, "job-hold-until");
  ippAddOutOfBand(m.get(), IPP_TAG_JOB, IPP_TAG_DELETEATTR, "job-sheets");
  ippAddDate(m.get(), IPP_TAG_JOB, "date-time-at-creation", ippTimeToDate(1700000000));
  ippAddResolution(m.get(), IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_CM, 118, 236);
  ippAddRange(m.get(), IPP_TAG_JOB, "page-ranges", 2, 9);
  // A zero byte in the middle, passed with its length of 4, shows that the value is carried by
  // length and not cut at the zero.
  const char pin[] = {'1', '\0', '3', '4'};
  ippAddOctetString(m.get(), IPP_TAG_JOB, "job-password", pin, 4);
  const int fin[] = {3, 4, 5};
  ippAddIntegers(m.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "finishings", 3, fin);
  ippAddBoolean(m.get(), IPP_TAG_JOB, "color-supported", 1);
  cupstest::IppPtr size(ippNew());
  // Members of a collection belong to no group of their own, hence IPP_TAG_ZERO.
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 29700);
  cupstest::IppPtr col(ippNew());
  ippAddCollection(col.get(), IPP_TAG_ZERO, "media-size", size.get());
  ippAddStrings(col.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", 2, nullptr, sides);
  ipp_attribute_t* mc = ippAddCollection(m.get(), IPP_TAG_JOB, "media-col", col.get());
  // Sets element 1, just past the single value added above, so media-col ends up with two
  // collection values.
  ippSetCollection(m.get(), &mc, 1, col.get());
  ippAddSeparator(m.get());
  ippAddInteger(m.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);

  std::string wire = cupstest::Write(m.get());
  auto ours = Decode(wire + "trailing document");
  ASSERT_TRUE(ours) << ours.error().Text();
  EXPECT_EQ(*ours, cupstest::ToOurs(m.get()));
  ASSERT_EQ(ours->Groups.size(), 3u);  // the separator starts a second job group
  EXPECT_EQ(*ours->Find("job-name")->Values[0].TextValue(), "Reçu n° 7");
  // And what we write of it is byte for byte what libcups wrote.
  EXPECT_EQ(hex(*Encode(*ours)), hex(wire));
}

TEST(IppCodecWithCups, KeywordTablesAgree) {
  // Runs past 0x1000 to take in the status codes libcups keeps for itself, whose names start with
  // "cups-" and do not count as registered.
  for (int code = 0; code < 0x1100; ++code) {
    std::string_view ours = StatusKeyword(static_cast<uint16_t>(code));
    // Copied into a string because the text for an unknown code may sit in a buffer that a later
    // call reuses.
    std::string theirs = ippErrorString(static_cast<ipp_status_t>(code));
    bool theirs_registered =
        !theirs.starts_with("0x") && !theirs.starts_with("(") && !theirs.starts_with("cups-");
    // Compares as soon as either side knows the code, so a name missing from one table fails just
    // as a differing one does. Codes unknown to both are passed over, since libcups gives a
    // placeholder there and ours is empty.
    if (!ours.empty() || theirs_registered) {
      // libcups 2.4 does not know client-error-not-fetchable yet.
      if (code == 0x0420) continue;
      EXPECT_EQ(ours, theirs) << fmt::format("status 0x{:04x}", code);
    }
  }
  // Stops below 0x4000, where vendor operations begin: libcups has names for its own ones there,
  // and OperationName must not.
  for (int op = 0; op < 0x4000; ++op) {
    std::string_view ours = OperationName(static_cast<uint16_t>(op));
    std::string theirs = ippOpString(static_cast<ipp_op_t>(op));
    bool theirs_registered = !theirs.starts_with("0x") && !theirs.starts_with("(");
    if (!ours.empty() || theirs_registered) {
      EXPECT_EQ(ours, theirs) << fmt::format("operation 0x{:04x}", op);
    }
  }
  EXPECT_EQ(OperationName(0x4001), "");  // vendor operations are not registered names
  EXPECT_EQ(StatusKeyword(0x0503), "server-error-version-not-supported");
  // A code inside the client-error range but without a registered keyword gives an empty result,
  // not the name of its class.
  EXPECT_EQ(StatusKeyword(0x0480), "");
}

}  // namespace
}  // namespace tarnel::ipp
