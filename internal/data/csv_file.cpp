// Delimited data files: loading one into a table, and rewriting one with an
// edit applied.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/fsutil.hpp"
#include "internal/data/csv.hpp"
#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"

namespace tarnel::data {

namespace {

// The separator is chosen from the start of the file only.
constexpr size_t kSniffBytes = 4096;

}  // namespace

char sniffSeparator(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  char best = ',';
  auto best_count = std::count(line.begin(), line.end(), ',');
  for (char c : {';', '\t', '|'}) {
    auto n = std::count(line.begin(), line.end(), c);
    if (n > best_count) best = c, best_count = n;
  }
  return best;
}

Error loadCSV(const Context& ctx, history::Database& db, const std::string& path, const std::string& table) {
  auto bytes = fsutil::ReadFile(path);
  if (!bytes) return bytes.error();
  // The mark and the character set are settled before reading, so that a
  // quoted first header loses its quotes like any other.
  CsvText text = decodeCSV(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  char sep = sniffSeparator(std::string_view(text.Text).substr(0, kSniffBytes));
  CellRows rows = readCSV(text.Text, sep);
  text.Text.clear();
  text.Text.shrink_to_fit();
  return loadRows(ctx, db, table, rows);
}

Affected editCSV(const std::string& path, const Edit& edit) {
  auto bytes = fsutil::ReadFile(path);
  if (!bytes) return {0, bytes.error()};
  CsvText text = decodeCSV(*bytes);
  char sep = sniffSeparator(text.Text);
  bool crlf = text.Text.find("\r\n") != std::string::npos;
  EditOutcome out = edit(readCSV(text.Text, sep));
  if (out.Err) return {out.Count, out.Err};

  size_t width = 0;
  for (const auto& r : out.Rows) width = std::max(width, r.size());
  for (auto& r : out.Rows) r.resize(width);
  auto encoded = encodeCSV(writeCSV(out.Rows, sep, crlf), text.Set, text.Bom);
  if (!encoded) return {0, encoded.error()};

  // The new file takes the place of the old one, with the old one's access.
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string tmp;
  auto fd = createUnique(folder, ".morvik-", ".csv", tmp, 0600);
  if (!fd) return {0, fd.error()};
  Error err = writeAll(*fd, *encoded, tmp);
  if (!err && ::fchmod(*fd, mode) != 0) err = fsutil::MakePathError("chmod", tmp, errno);
  if (!err && ::fsync(*fd) != 0) err = fsutil::MakePathError("sync", tmp, errno);
  if (::close(*fd) != 0 && !err) err = fsutil::MakePathError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return {0, err};
  }
  if (renameOver(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return {0, NewError("no se pudo guardar el archivo: ciérralo en Excel y vuelve a intentarlo")};
  }
  return {out.Count, {}};
}

}  // namespace tarnel::data
