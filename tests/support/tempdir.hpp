// A private temporary folder for one test, removed with everything in it when
// the test ends, and a whole file read back as bytes. The folder is made
// under the system's temporary folder through the path API alone (on Windows
// its wide calls), so a %TEMP% whose name is outside the ANSI code page
// (C:\users\José\Temp\ñ) serves as well as an ASCII one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/fsutil.hpp"

namespace tarnel::testing {

// A new folder "<prefix>-<16 hex digits>" in the temporary folder, readable
// by its owner alone, made by the program's own unique-folder call; the test
// aborts when none can be made.
inline std::filesystem::path MakeTempDir(std::string_view prefix = "tarnel-test") {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    std::fprintf(stderr, "no temporary folder: %s\n", ec.message().c_str());
    std::abort();
  }
  Result<std::filesystem::path> dir = fsutil::MakeUniqueDir(base, std::string(prefix) + "-");
  if (!dir) {
    std::fprintf(stderr, "no test folder: %s\n", dir.error().Text().c_str());
    std::abort();
  }
  return *dir;
}

// A path's text as UTF-8, on every system.
inline std::string Utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A path from a UTF-8 text, on every system.
inline std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(std::string_view prefix = "tarnel-test") : path(MakeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path as UTF-8, or that of a path inside it (its name in UTF-8).
  std::string Utf8(std::string_view utf8_name = {}) const {
    return testing::Utf8(utf8_name.empty() ? path : path / PathOf(utf8_name));
  }
  // A path inside the folder, its name given in UTF-8.
  std::filesystem::path operator/(std::string_view utf8_name) const { return path / PathOf(utf8_name); }
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarnel::testing
