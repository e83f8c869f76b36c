/*
 * Pins down the cleaning of paper names, the rule for when a record counts as known, and the exact
 * JSON of both output forms. The JSON is compared as compact text, so the order of the keys and
 * the format of the time are part of what is tested. No printer or script is needed.
 */
#include "internal/print/caps.hpp"

#include <gtest/gtest.h>

#include "internal/base/timeutil.hpp"

namespace tarnel::print {
namespace {

using Names = std::vector<std::string>;

TEST(Caps, NormaliseSizes) {
  struct Case {
    const char* name;
    Names in;
    Names want;
    bool a3;
  };
  // Names are compared exactly and not trimmed, so "A4", "a4" and "A4 " stay three entries; only
  // the A3 test ignores case. Trimming is the work of trimAll.
  const Case cases[] = {
      {"repeats, borderless, custom and empty names",
       {"A4", "A4", "A3.Borderless", "Custom.WIDTHxHEIGHT", ""},
       {"A4", "A3"},
       true},
      {"A3 variants in any case", {"a3extra", "Letter"}, {"a3extra", "Letter"}, true},
      {"A3 with digits or signs is not A3", {"A3+", "A32", "SRA3"}, {"A3+", "A32", "SRA3"}, false},
      {"custom sizes of either form", {"Custom.20x30cm", "My WIDTHxHEIGHT"}, {}, false},
      {"Custom without a dot is a name", {"Customer"}, {"Customer"}, false},
      {"borderless alone names nothing", {".Borderless", "A5"}, {"A5"}, false},
      {"comparison is exact", {"A4", "a4", "A4 "}, {"A4", "a4", "A4 "}, false},
  };
  for (const auto& c : cases) {
    auto [sizes, a3] = normaliseSizes(c.in);
    EXPECT_EQ(sizes, c.want) << c.name;
    EXPECT_EQ(a3, c.a3) << c.name;
  }
}

TEST(Caps, NormaliseSizesKeepsSixtyButJudgesEveryName) {
  Names in;
  for (int i = 0; i < 80; ++i) in.push_back("Paper" + std::to_string(i));
  // Index 69 lies past the 60 names that are kept, Paper0 to Paper59, so only the flag can show
  // that this one was looked at.
  in[69] = "A3";
  auto [sizes, a3] = normaliseSizes(in);
  ASSERT_EQ(sizes.size(), 60u);
  EXPECT_EQ(sizes.front(), "Paper0");
  EXPECT_EQ(sizes.back(), "Paper59");
  EXPECT_TRUE(a3);
}

TEST(Caps, TrimAll) {
  EXPECT_EQ(trimAll({" A4 ", "", "   ", "\tLetter\n", "A5"}), (Names{"A4", "Letter", "A5"}));
}

TEST(Caps, Known) {
  EXPECT_FALSE(Caps{}.Known());
  // Source, URI, Secure and Description say how a printer was reached or labelled, not what it can
  // do, so even all four together leave the record unknown.
  Caps only_bookkeeping;
  only_bookkeeping.Source = "ipp";
  only_bookkeeping.URI = "socket://10.0.0.1:9100";
  only_bookkeeping.Secure = true;
  only_bookkeeping.Description = "x";
  EXPECT_FALSE(only_bookkeeping.Known());
  Caps c;
  c.Pin = false;  // known to be false is still known
  EXPECT_TRUE(c.Known());
  Caps s;
  s.Serial = "X1";
  EXPECT_TRUE(s.Known());
}

TEST(Caps, JsonLeavesOutWhatIsUnsetButReadAt) {
  EXPECT_EQ(json::DumpCompact(Caps{}.ToJson()), R"({"read_at":"0001-01-01T00:00:00Z"})");

  Caps c;
  c.Color = false;
  c.Duplex = true;
  c.A3 = true;
  c.Pin = false;
  c.Sizes = {"A4", "A3"};
  c.Model = "Maker M1";
  c.Driver = "Maker PCL6";
  c.Description = "desk";
  c.URI = "socket://10.0.0.7:9100";
  c.Bonjour = "Maker M1._ipp._tcp.local.";
  c.Serial = "SN1";
  c.SecurePrint = "JobPassword";
  c.Secure = false;
  c.Source = "driver+ipp";
  // The offset is folded into UTC on output: 08:01:47.25+01:00 becomes 07:01:47.25Z, with no zeros
  // added to the fraction.
  c.ReadAt = *timeutil::ParseRFC3339("2026-12-15T08:01:47.25+01:00");
  EXPECT_EQ(json::DumpCompact(c.ToJson()),
            R"({"color":false,"duplex":true,"a3":true,"pin":false,"sizes":["A4","A3"],"model":"Maker M1",)"
            R"("driver":"Maker PCL6","description":"desk","uri":"socket://10.0.0.7:9100",)"
            R"("bonjour":"Maker M1._ipp._tcp.local.","serial":"SN1","secure_print":"JobPassword",)"
            R"("secure":false,"source":"driver+ipp","read_at":"2026-12-15T07:01:47.25Z"})");
}

TEST(Caps, MapNeedsMoreThanTheBookkeeping) {
  Caps c;
  c.Source = "driver";
  c.ReadAt = *timeutil::ParseRFC3339("2026-01-02T03:04:05Z");
  EXPECT_FALSE(c.Map());
  // The description is a third key in ToJson, but Map removes it before counting and still gives
  // nothing.
  c.Description = "not sent";
  EXPECT_FALSE(c.Map());
  c.Driver = "Maker PCL6";
  auto m = c.Map();
  ASSERT_TRUE(m);
  // The keys come out sorted here, while ToJson keeps the order in which it writes them.
  EXPECT_EQ(json::DumpCompact(*m),
            R"({"driver":"Maker PCL6","read_at":"2026-01-02T03:04:05Z","source":"driver"})");
}

}  // namespace
}  // namespace tarnel::print
