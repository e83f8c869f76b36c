// A history database that is not, or no longer, a sound SQLite file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "internal/base/fsutil.hpp"
#include "internal/history/store.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::history {
namespace {

namespace fs = std::filesystem;

class DamagedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::tarnel::testing::MakeTempDir("tarnel-damaged");
    path_ = fsutil::ToUtf8(file());
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Files the store has moved away, known by their name prefix; the live agent.db does not match
  // it.
  std::vector<fs::path> asides() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("agent.db.damaged-")) out.push_back(e.path());
    }
    return out;
  }
  // A store with enough rows to span many pages.
  void fill() {
    auto st = Store::Open(path_);
    ASSERT_TRUE(st) << st.error().Text();
    // 200 filler letters per path make over 80,000 bytes of path text in all, and the number at
    // the end keeps the paths distinct.
    for (int i = 0; i < 400; ++i) {
      auto row =
          (*st)->Observe("acct", "f1", "/in/" + std::string(200, 'a') + std::to_string(i), i, SysTime{});
      ASSERT_TRUE(row);
    }
    // Closed here because the caller may go on to cut the file.
    ASSERT_FALSE((*st)->Close());
  }

  // The store's file, and its path as the store takes it (UTF-8).
  fs::path file() const { return dir_ / "agent.db"; }
  fs::path dir_;
  std::string path_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Built from sink_, so it must stay declared after it: members are initialised in declaration
  // order.
  Logger log_{{sink_}, Level::Debug};
};

TEST_F(DamagedStore, RandomBytesOrAFileCutInHalfAreMovedAsideForAFreshStore) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"random bytes",
       [&] {
         // The fixed seed gives the same junk on each run.
         std::mt19937 gen(26);
         std::string junk(64 * 1024, '\0');
         for (char& c : junk) c = static_cast<char>(gen());
         // The temporary stream closes at the end of this statement, so the bytes are written out
         // before the size is read.
         std::ofstream(file(), std::ios::binary) << junk;
       }},
      {"cut in half",
       [&] {
         fill();
         fs::resize_file(file(), fs::file_size(file()) / 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that the count of one below is this case's own.
    for (const fs::path& p : asides()) fs::remove(p);
    c.damage();
    // Read before the open, since a fresh database then takes this path.
    auto kept = fs::file_size(file());

    auto st = Store::OpenReplacingDamaged(path_, log_);
    ASSERT_TRUE(st) << st.error().Text();
    auto row = (*st)->Observe("acct", "f1", "/in/nuevo.pdf", 10, SysTime{});
    EXPECT_TRUE(row) << row.error().Text();
    EXPECT_TRUE((*st)->Get(1));  // the fresh store's first row
    ASSERT_FALSE((*st)->Close());

    std::vector<fs::path> aside = asides();
    ASSERT_EQ(aside.size(), 1u);
    // The same size as before shows that the damaged file was moved whole.
    EXPECT_EQ(fs::file_size(aside[0]), kept);
    EXPECT_NE(sink_->Text().find("level=ERROR"), std::string::npos) << sink_->Text();
    EXPECT_NE(sink_->Text().find(aside[0].filename().string()), std::string::npos);
    // Otherwise fill() in the next case would add its rows to this fresh store.
    fs::remove(file());
  }
}

TEST_F(DamagedStore, ASoundStoreKeepsItsRowsAndNothingIsMovedAside) {
  fill();
  auto st = Store::OpenReplacingDamaged(path_, log_);
  ASSERT_TRUE(st) << st.error().Text();
  // The last row fill() wrote: finding it shows that the database was not replaced.
  EXPECT_TRUE((*st)->Get(400));
  ASSERT_FALSE((*st)->Close());
  EXPECT_TRUE(asides().empty());
  EXPECT_EQ(sink_->Text(), "");
}

}  // namespace
}  // namespace tarnel::history
