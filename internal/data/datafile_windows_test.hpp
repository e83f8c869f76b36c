// The fixture of the data files' Windows tests: a private folder that is also
// the process's TEMP, files named in UTF-8, and what a load or an edit left behind.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/data/datafile.hpp"
#include "internal/data/datafile_testutil.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {
using testutil::fileConn;
using testutil::TextRows;

class DataFileWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private copies go to a folder of the test's own, to see them go.
    tmp_ = dir_.path / "tmp";
    std::filesystem::create_directory(tmp_);
    wchar_t old[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"TMP", old, MAX_PATH);
    if (n > 0 && n < MAX_PATH) old_tmp_ = std::wstring(old, n);
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", tmp_.wstring().c_str()));
    auto db = history::Database::Open(":memory:");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }
  void TearDown() override { SetEnvironmentVariableW(L"TMP", old_tmp_ ? old_tmp_->c_str() : nullptr); }

  // A file named in UTF-8, as the agent names them.
  std::string put(const std::string& utf8_name, const std::string& content) {
    std::string path = fsutil::ToUtf8(dir_.path / fsutil::FromUtf8(utf8_name));
    EXPECT_FALSE(fsutil::WriteFileAtomic(fsutil::FromUtf8(path), content, {.mode = 0644, .sync = false}));
    return path;
  }
  static std::string read(const std::string& path) {
    return fsutil::ReadFile(fsutil::FromUtf8(path)).value_or("?");
  }

  TextRows rows(const std::string& sql) { return testutil::query(db_, sql); }
  // Names an edit or a load left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_))
      out.push_back(fsutil::ToUtf8(e.path().filename()));
    for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
      std::string n = fsutil::ToUtf8(e.path().filename());
      if (n.rfind(".morvik-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::filesystem::path tmp_;
  std::optional<std::wstring> old_tmp_;
  history::Database db_;
};

}  // namespace tarnel::data
