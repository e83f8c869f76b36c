// Helpers of the data-file tests: a private folder, whole-file reads and
// writes, and the parts of a zip package.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tarnel::data::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "datafile-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ZipPart {
  std::string data;
  uint32_t crc = 0;
  uint64_t comp_size = 0;
  uint16_t method = 0;
};

// Every part of a package by name, with its uncompressed bytes.
inline std::map<std::string, ZipPart> zipParts(const std::string& path) {
  std::map<std::string, ZipPart> out;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    ADD_FAILURE() << "cannot open " << path << " as a zip";
    return out;
  }
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    ZipPart p;
    p.crc = st.crc;
    p.comp_size = st.comp_size;
    p.method = st.comp_method;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    char buf[8192];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) p.data.append(buf, static_cast<size_t>(got));
    zip_fclose(f);
    out[st.name] = std::move(p);
  }
  zip_discard(z);
  return out;
}

// Replaces one part of a package (to make workbooks a writer cannot).
inline void replaceZipPart(const std::string& path, const std::string& name, const std::string& data) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), 0, &code);
  ASSERT_NE(z, nullptr);
  zip_int64_t idx = zip_name_locate(z, name.c_str(), 0);
  ASSERT_GE(idx, 0) << name;
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  ASSERT_EQ(zip_file_replace(z, static_cast<zip_uint64_t>(idx), src, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
}

// Adds a part to a package.
inline void addZipPart(const std::string& path, const std::string& name, const std::string& data) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), 0, &code);
  ASSERT_NE(z, nullptr);
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
}

// True when the CI runs, where a missing peer is a failure, not a skip.
inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace tarnel::data::testutil
