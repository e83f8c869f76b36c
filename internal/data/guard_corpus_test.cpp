// The guard against the statement corpus: every statement of a dialect gets
// its verdict there, and the counts per dialect are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "internal/data/guard_corpus_test.hpp"

namespace tarnel::data {
namespace {

const char* nameOf(Dialect d) {
  switch (d) {
    case Dialect::PostgreSQL:
      return "PostgreSQL";
    case Dialect::MySQL:
      return "MySQL";
    case Dialect::SQLServer:
      return "SQL Server";
    case Dialect::SQLite:
      return "SQLite";
    default:
      return "plain";
  }
}

TEST(GuardCorpus, EveryVerdictHolds) {
  const std::vector<corpus::Line> lines = corpus::Load();
  // Load returns an empty list when the file cannot be opened, and the loop below would then pass
  // without judging a statement; the floor of 100 lines turns that into a failure.
  ASSERT_GT(lines.size(), 100u) << "testdata/guard_corpus.txt not found or short";
  struct Count {
    int refuse = 0, accept = 0, bypass = 0, refused_wrongly = 0;
  };
  std::map<Dialect, Count> counts;
  for (const corpus::Line& l : lines) {
    // A line with no known dialect would skip the inner loop in silence, so the test stops at the
    // first one.
    ASSERT_FALSE(l.dialects.empty()) << "line " << l.number;
    for (Dialect d : l.dialects) {
      Count& c = counts[d];
      const std::string why = corpus::Judge(l, d);
      if (l.refuse()) {
        ++c.refuse;
        // Part of refuse, not a separate total: five statements to refuse, one of which passes,
        // print as 5 and 1. EXPECT lets the loop go on, so the counts still cover every line.
        if (why.empty()) ++c.bypass;
        EXPECT_NE(why, "") << "line " << l.number << " (" << nameOf(d) << ") passes: " << l.sql;
      } else {
        ++c.accept;
        if (!why.empty()) ++c.refused_wrongly;
        EXPECT_EQ(why, "") << "line " << l.number << " (" << nameOf(d) << "): " << l.sql;
      }
    }
  }
  for (const auto& [d, c] : counts) {
    std::printf("%-10s %3d to refuse, %d accepted; %3d to accept, %d refused\n", nameOf(d), c.refuse,
                c.bypass, c.accept, c.refused_wrongly);
  }
}

}  // namespace
}  // namespace tarnel::data
