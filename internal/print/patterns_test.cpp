/*
 * Checks the patterns and the address parser on accepted and refused samples, using full matches
 * for names and a partial match for an address inside text.
 */
#include "internal/print/patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tarnel::print {
namespace {

TEST(Patterns, CopySuffixFoldsUnicodeCase) {
  struct Case {
    std::string in, base;
  } cases[] = {
      {"Oficina (copia 1)", "Oficina"}, {"Oficina (CÓPIA 2)", "Oficina"},  {"Oficina (Copy 3)", "Oficina"},
      {"Oficina - Copia", "Oficina"},   {"Oficina -copia (2)", "Oficina"}, {"Sala (Kopie 1)", "Sala"},
  };
  for (const auto& c : cases) {
    std::string base;
    EXPECT_TRUE(RE2::FullMatch(c.in, patterns::CopySuffix(), &base)) << c.in;
    EXPECT_EQ(base, c.base) << c.in;
  }
  // The bare word is part of the name: a suffix needs either brackets with a number or a leading
  // dash.
  EXPECT_FALSE(RE2::FullMatch("Oficina copia", patterns::CopySuffix()));
}

TEST(Patterns, AddressesAndNames) {
  std::string ip;
  EXPECT_TRUE(RE2::PartialMatch("WSD hint: 192.168.1.20;", patterns::IPv4InText(), &ip));
  EXPECT_EQ(ip, "192.168.1.20");
  // Five dotted parts are no address: starting at 192 fails on the dot before it, and starting at
  // 1 fails on the "v".
  EXPECT_FALSE(RE2::PartialMatch("v1.192.168.1.20", patterns::IPv4InText()));
  EXPECT_FALSE(RE2::PartialMatch("host192.168.1.2", patterns::IPv4InText()));
  EXPECT_TRUE(RE2::FullMatch("a3extra", patterns::A3Paper()));
  EXPECT_FALSE(RE2::FullMatch("A3.Borderless", patterns::A3Paper()));
  EXPECT_TRUE(RE2::FullMatch("printer.local", patterns::HostName()));
  EXPECT_FALSE(RE2::FullMatch("printer local", patterns::HostName()));
  EXPECT_FALSE(RE2::FullMatch("-printer", patterns::HostName()));
  std::string q = "Sala 2 (Planta)";
  // Each run becomes one underscore, so the blank and bracket in " (" give a single "_" and the
  // final ")" gives the last one.
  RE2::GlobalReplace(&q, patterns::QueueNameRun(), "_");
  EXPECT_EQ(q, "Sala_2_Planta_");
}

TEST(Patterns, IPAddresses) {
  for (std::string a : {"10.0.0.9", "255.255.255.255", "::1", "fe80::1%eth0", "2001:db8::8:800:200c:417a",
                        "::ffff:192.168.1.1", "1:2:3:4:5:6:7:8"}) {
    EXPECT_TRUE(IsIP(a)) << a;
  }
  for (std::string a : {"10.0.0", "10.0.0.09", "256.1.1.1", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1", "fe80::1%",
                        "g::1", "", "printer"}) {
    EXPECT_FALSE(IsIP(a)) << a;
  }
}

}  // namespace
}  // namespace tarnel::print
