/*
 * Covers two separate matters: the claiming of work items, and the reading of the result file an
 * installation leaves behind. The claim tests each use a state of their own, first from one thread
 * and then from several competing for the same keys. The result test writes small files into a
 * temporary directory and compares the error text each one yields.
 */
#include "internal/print/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/print/helper_result.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

TEST(PrintingState, ClaimsAreTakenOnce) {
  printingState s;
  EXPECT_TRUE(s.claim("6f1c"));
  EXPECT_FALSE(s.claim("6f1c"));
  // The prefixes keep one uuid apart as three independent keys.
  EXPECT_TRUE(s.claim(dataRunKey("6f1c")));
  EXPECT_TRUE(s.claim(dataWriteKey("6f1c")));
  EXPECT_EQ(s.inFlight, (std::set<std::string>{"6f1c", "data:6f1c", "write:6f1c"}));
  s.release("6f1c");
  s.release("never-claimed");
  EXPECT_TRUE(s.claim("6f1c"));
  EXPECT_EQ(s.inFlight.size(), 3u);
}

TEST(PrintingState, ConcurrentClaimsOfOneKeyHaveOneWinner) {
  printingState s;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  // Eight threads try the same 200 keys, 1600 attempts in total. Nothing is released, so exactly
  // 200 may succeed.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        if (s.claim("job-" + std::to_string(k))) won++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 200);
}

TEST(InstallResult, ReadingTheHelpersFile) {
  const ::tarnel::testing::TempDir dir("tarnel-result");
  auto file = [&](const std::string& name, const std::string& body) {
    // The unnamed stream is closed at the end of this statement, so the body is written before the
    // path is read.
    std::ofstream(dir / name) << body;
    return dir / name;
  };
  EXPECT_FALSE(ReadInstallResult(file("ok.json", R"({"ok":true})")));
  EXPECT_EQ(ReadInstallResult(file("bare.json", R"({"ok":false})")).Text(),
            "la instalación falló sin decir por qué");
  EXPECT_EQ(ReadInstallResult(file("said.json", R"({"ok":false,"error":"pnputil: exit status 1"})")).Text(),
            "pnputil: exit status 1");
  EXPECT_EQ(ReadInstallResult(file("bad.json", "Access is denied.")).Text(),
            "la instalación con permisos de administrador dejó un resultado ilegible");
  // Valid JSON with a wrong type gets the same message as text that is no JSON; a missing file has
  // its own.
  EXPECT_EQ(ReadInstallResult(file("type.json", R"({"ok":"yes"})")).Text(),
            "la instalación con permisos de administrador dejó un resultado ilegible");
  EXPECT_EQ(ReadInstallResult(dir / "missing.json").Text(),
            "la instalación con permisos de administrador no dejó resultado");
  EXPECT_EQ(json::DumpCompact(InstallResult{.OK = true, .Error = ""}.ToJson()), R"({"ok":true})");
  EXPECT_EQ(json::DumpCompact(InstallResult{.OK = false, .Error = "x"}.ToJson()),
            R"({"ok":false,"error":"x"})");
}

}  // namespace
}  // namespace tarnel::print
