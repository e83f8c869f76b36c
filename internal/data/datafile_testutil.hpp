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
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/history/sqlite.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::data::testutil {

using ::tarnel::testing::TempDir;

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(::tarnel::testing::PathOf(path), std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(::tarnel::testing::PathOf(path), std::ios::binary);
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

// Writes a package from its parts, each deflated.
inline void writeZip(const std::string& path, const std::map<std::string, std::string>& parts) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, 0);
    ASSERT_GE(idx, 0) << name;
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The parts of a workbook whose sheets hold the given sheetData contents, in
// order; extra parts (shared strings, styles) are added or replace these.
inline std::map<std::string, std::string> workbookParts(
    const std::vector<std::pair<std::string, std::string>>& sheets,
    const std::map<std::string, std::string>& extra = {}) {
  const std::string ns = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"
                         R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::map<std::string, std::string> p;
  p["_rels/.rels"] =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type=")" +
      rel + R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)";
  std::string wb = "<?xml version=\"1.0\"?><workbook" + ns + "><sheets>";
  std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rIdS" Type=")" +
      rel + R"(sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rIdT" Type=")" + rel +
      R"(styles" Target="styles.xml"/>)";
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet" + n +
            ".xml\"/>";
    p["xl/worksheets/sheet" + n + ".xml"] = "<?xml version=\"1.0\"?><worksheet" + ns + "><sheetData>" +
                                            sheets[i].second + "</sheetData></worksheet>";
  }
  p["xl/workbook.xml"] = wb + "</sheets></workbook>";
  p["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
  p["[Content_Types].xml"] =
      R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
  for (const auto& [k, v] : extra) p[k] = v;
  return p;
}

// True when the CI runs, where a missing peer is a failure, not a skip.
inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A file connection to the data file at path.
inline config::DataConnection fileConn(const std::string& path) {
  config::DataConnection c;
  c.Kind = "file";
  c.Database = path;
  return c;
}

// Every row of a query on the agent's database, as texts ("<null>" for NULL).
using TextRows = std::vector<std::vector<std::string>>;
inline TextRows query(history::Database& db, const std::string& sql) {
  TextRows out;
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  if (!st) return out;
  for (;;) {
    auto more = st->Step();
    if (!more || !*more) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->ColumnCount(); ++i) row.push_back(st->IsNull(i) ? "<null>" : st->Text(i));
    out.push_back(row);
  }
  return out;
}

}  // namespace tarnel::data::testutil
