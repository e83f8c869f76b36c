/*
 * Checks value quoting, the record line as a MemorySink receives it, and the text of durations. No
 * test needs a fixed clock, because the time is matched only by its key.
 */
#include "internal/base/log.hpp"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

TEST(Log, QuotingAsSlogDoes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"C:\\path", "C:\\path"},
      {"año", "año"},
      {std::string("bad\xff"), "\"bad\\xff\""},
  };
  for (auto& c : cases) EXPECT_EQ(LogValueText(c.in), c.out) << c.in;
}

TEST(Log, RecordLineAndLevels) {
  auto sink = std::make_shared<MemorySink>();
  Logger log({sink}, Level::Info);
  log.Debug("hidden");
  log.With({{"account", "a|b"}}).Info("config applied", {{"n", 3}, {"why", "no token"}});
  auto lines = sink->Lines();
  // A single line also shows that the Debug record was dropped.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("time=")) << lines[0];
  // Searched for rather than compared whole, since the time before it changes; the order puts the
  // With attribute first.
  EXPECT_NE(lines[0].find(" level=INFO msg=\"config applied\" account=a|b n=3 why=\"no token\""),
            std::string::npos)
      << lines[0];
  Logger::Discard().Error("nothing");
}

TEST(Log, DurationText) {
  using namespace std::chrono_literals;
  EXPECT_EQ(DurationText(1500ms), "1.5s");
  EXPECT_EQ(DurationText(2min), "2m0s");
  EXPECT_EQ(DurationText(150ms), "150ms");
  EXPECT_EQ(DurationText(0s), "0s");
  // The zero minutes between hours and seconds must stay.
  EXPECT_EQ(DurationText(1h + 1s), "1h0m1s");
}

}  // namespace
}  // namespace tarnel
