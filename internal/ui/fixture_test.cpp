/*
 * Runs the fixture on real files in a temporary folder and checks what its handler and direct
 * answers give. The first test calls through the handler with qualified names and changes a file
 * between two calls. It then reads the record back, so the number and order of the calls above it
 * matter. The second test covers a folder that cannot be opened and one that opens but cannot
 * answer.
 */
#include "internal/ui/fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/context.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui {
namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next call reads it. Opening also truncates, which lets a second write replace the first.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(UIFixture, AnswersFromItsFilesAndRecordsEveryCall) {
  ::tarnel::testing::TempDir dir;
  const auto& tmp = dir.path;
  write(tmp / "snapshot.json", R"({"connection":"online"})");
  write(
      tmp / "answers.json",
      R"({"CheckUpdate":{"result":{"available":false,"error":"firma"}},"Connect":{"error":"El código ha caducado"}})");
  auto f = Fixture::Open(tmp);
  ASSERT_TRUE(f) << f.error().Text();
  auto h = (*f)->Handler();
  auto ctx = Background();

  auto snap = h(ctx, "tarnel.UI.Snapshot", json::Value::array());
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["connection"], "online");
  // a result that itself carries an "error" member is a result, not a refusal
  auto check = h(ctx, "tarnel.UI.CheckUpdate", json::Value::array());
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["error"], "firma");
  auto refused = h(ctx, "tarnel.UI.Connect", json::Value::array({"ABCD-1234", "", ""}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "El código ha caducado");
  EXPECT_EQ(*h(ctx, "tarnel.UI.Language", json::Value::array()), "es");
  EXPECT_TRUE(h(ctx, "tarnel.UI.PendingFiles", json::Value::array())->empty());
  EXPECT_TRUE(h(ctx, "tarnel.UI.SetPrinter", json::Value::array())->is_null());
  EXPECT_FALSE(h(ctx, "other.Snapshot", json::Value::array()));

  // the files are read again at every call
  write(tmp / "snapshot.json", R"({"connection":"offline"})");
  EXPECT_EQ((*h(ctx, "tarnel.UI.Snapshot", json::Value::array()))["connection"], "offline");

  // Seven counts both Snapshot calls but not the refused "other.Snapshot"; index 2 is the third
  // call, Connect.
  auto calls = (*f)->Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[2].Method, "Connect");
  EXPECT_EQ(calls[2].Args, json::Value::array({"ABCD-1234", "", ""}));
}

TEST(UIFixture, RefusesAFolderWithoutSnapshotAndBrokenAnswers) {
  ::tarnel::testing::TempDir dir;
  const auto& tmp = dir.path;
  EXPECT_FALSE(Fixture::Open(tmp));
  write(tmp / "snapshot.json", "{}");
  // Open accepts this folder; the broken file shows only when answering, and then fails even
  // Snapshot.
  write(tmp / "answers.json", "{not json");
  auto f = Fixture::Open(tmp);
  ASSERT_TRUE(f);
  auto r = (*f)->Answer("Snapshot", json::Value::array());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("is not JSON"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::ui
