// Delimited data files: loading one into a table record by record, and
// rewriting one with an edit applied.

#include <sqlite3.h>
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
#include "internal/data/datafile_io.hpp"

namespace tarnel::data {

namespace {

constexpr size_t kReadBytes = size_t{256} << 10;

// The lines of an open file, decoded to UTF-8 piece by piece; a line longer
// than a record may be is an error.
class FileLines : public LineSource {
 public:
  FileLines(int fd, Charset set, std::string display) : fd_(fd), dec_(set), display_(std::move(display)) {}

  bool next(Line& out) override {
    for (;;) {
      size_t j = buf_.find_first_of("\r\n", std::max(pos_, scanned_));
      if (j != std::string::npos && !(buf_[j] == '\r' && j + 1 == buf_.size() && !eof_)) {
        scanned_ = 0;
        out.body = std::string_view(buf_).substr(pos_, j - pos_);
        size_t after = j + 1;
        if (buf_[j] == '\r' && after < buf_.size() && buf_[after] == '\n') ++after;
        out.nl = !(buf_[j] == '\r' && j + 1 == buf_.size());
        pos_ = after;
        return true;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        out.body = std::string_view(buf_).substr(pos_);
        out.nl = false;
        pos_ = buf_.size();
        return true;
      }
      // Only what is read next needs a look (a CR at the end once more).
      scanned_ = j != std::string::npos ? j : buf_.size();
      if (buf_.size() - pos_ > bounds::kRecordBytes) {
        err_ = Errorf("una línea de «%s» ocupa más de %d MiB", display_,
                      static_cast<int64_t>(bounds::kRecordBytes >> 20));
        return false;
      }
      if (!fill()) return false;
    }
  }

  Error err() const override { return err_; }

  // The text of the first line, without taking it, for the separator.
  std::string_view firstLine() {
    for (;;) {
      size_t j = buf_.find_first_of("\r\n", pos_);
      if (j != std::string::npos || eof_)
        return std::string_view(buf_).substr(pos_, j == std::string::npos ? j : j - pos_);
      if (buf_.size() - pos_ > bounds::kRecordBytes || !fill()) return std::string_view(buf_).substr(pos_);
    }
  }

 private:
  bool fill() {
    buf_.erase(0, pos_);
    scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
    pos_ = 0;
    raw_.resize(kReadBytes);
    for (;;) {
      ssize_t n = ::read(fd_, raw_.data(), raw_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = fsutil::MakePathError("read", display_, errno);
        return false;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        dec_.decode(std::string_view(raw_.data(), static_cast<size_t>(n)), buf_);
      }
      return true;
    }
  }

  int fd_;
  ChunkDecoder dec_;
  std::string display_;
  std::string buf_, raw_;
  size_t pos_ = 0, scanned_ = 0;
  bool eof_ = false;
  Error err_;
};

// The file's line end as it first shows one: CR LF, LF or a lone CR.
std::string_view lineEnd(std::string_view text) {
  size_t j = text.find_first_of("\r\n");
  if (j == std::string_view::npos || text[j] == '\n') return "\n";
  return j + 1 < text.size() && text[j + 1] == '\n' ? "\r\n" : "\r";
}

// The line end at the end of a record's text, if any.
size_t endLength(std::string_view chunk) {
  if (chunk.ends_with("\r\n")) return 2;
  if (chunk.ends_with('\n') || chunk.ends_with('\r')) return 1;
  return 0;
}

}  // namespace

char sniffSeparator(std::string_view text) {
  std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  char best = ',';
  auto best_count = std::count(line.begin(), line.end(), ',');
  for (char c : {';', '\t', '|'}) {
    auto n = std::count(line.begin(), line.end(), c);
    if (n > best_count) best = c, best_count = n;
  }
  return best;
}

int64_t columnLimit(history::Database& db) {
  int n = db.Handle() != nullptr ? sqlite3_limit(db.Handle(), SQLITE_LIMIT_COLUMN, -1) : 2000;
  return n > 0 ? n : 2000;
}

Error loadCSVFrom(const Context& ctx, history::Database& db, int fd, const std::string& display,
                  const std::string& table, const CharsetScan* scanned) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The character set is settled over the whole file before any record is
  // read, as a file read whole would be.
  CharsetScan scan;
  if (scanned != nullptr) {
    scan = *scanned;
  } else {
    std::string raw(kReadBytes, '\0');
    for (;;) {
      ssize_t n = ::read(fd, raw.data(), raw.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fsutil::MakePathError("read", display, errno);
      if (n == 0) break;
      scan.feed(std::string_view(raw.data(), static_cast<size_t>(n)));
    }
  }
  size_t mark = 0;
  Charset set = scan.result(mark);
  if (io::seek(fd, static_cast<int64_t>(mark)) < 0) return fsutil::MakePathError("seek", display, errno);

  FileLines lines(fd, set, display);
  char sep = sniffSeparator(lines.firstLine());
  if (Error e = lines.err()) return e;
  auto max_cols = static_cast<size_t>(columnLimit(db));
  CsvRecords records(lines, sep, max_cols, bounds::kRecordBytes);
  TableLoader loader(ctx, db, ident(table, "sheet"), max_cols);
  std::vector<std::string> record;
  while (records.next(record)) {
    if (Error e = loader.Add(std::move(record))) return e;
    record = {};
  }
  if (records.err()) return records.err();
  return loader.Finish();
}

Error loadCSV(const Context& ctx, history::Database& db, const std::string& path, const std::string& table) {
  int fd = io::openRead(path);
  if (fd < 0) return fsutil::MakePathError("open", path, errno);
  return loadCSVFrom(ctx, db, fd, path, table);
}

Affected editCSV(const std::string& path, const Edit& edit) {
  auto stamp = stampOf(path);
  if (!stamp) return {0, stamp.error()};
  if (static_cast<uint64_t>(stamp->size) > bounds::kFileBytes) return {0, tooBig(path)};
  auto bytes = fsutil::ReadFile(fsutil::FromUtf8(path));
  if (!bytes) return {0, bytes.error()};
  CsvText text = decodeCSV(*bytes);
  bytes->clear();
  char sep = sniffSeparator(text.Text);
  std::string_view eol = lineEnd(text.Text);
  std::vector<size_t> ends;
  CellRows before = readCSV(text.Text, sep, &ends);
  size_t width_before = 0;
  for (const auto& r : before) width_before = std::max(width_before, r.size());
  EditOutcome out = edit(before);
  if (out.Err) return {out.Count, out.Err};

  // Rows the edit left as they were keep their own text; only when the edit
  // added a column do they get the empty fields that reach it. Changed and
  // new rows are written out in the file's own line ends.
  size_t width = 0;
  for (const auto& r : out.Rows) width = std::max(width, r.size());
  bool wider = width > width_before;
  std::string written;
  size_t from = 0;
  for (size_t i = 0; i < out.Rows.size(); ++i) {
    auto row = out.Rows[i];
    if (i < before.size() && row == before[i]) {
      std::string_view chunk = std::string_view(text.Text).substr(from, ends[i] - from);
      size_t term = endLength(chunk);
      written.append(chunk.substr(0, chunk.size() - term));
      if (wider) written.append(width - row.size(), sep);
      written.append(term ? chunk.substr(chunk.size() - term) : eol);
    } else {
      if (wider || i >= before.size()) row.resize(std::max(row.size(), width));
      written += writeCSV({row}, sep, eol);
    }
    if (i < before.size()) from = ends[i];
    // Blank lines after the last record stay where they were.
    if (i + 1 == before.size()) {
      std::string_view tail = std::string_view(text.Text).substr(from);
      if (!tail.empty() && endLength(written) == 0) written.append(eol);
      written.append(tail);
      from = text.Text.size();
    }
  }
  auto encoded = encodeCSV(written, text.Set, text.Bom);
  if (!encoded) return {0, encoded.error()};
  return replaceFile(path, *stamp, ".morvik-", ".csv", *encoded,
                     "no se pudo guardar el archivo: ciérralo en Excel y vuelve a intentarlo", out.Count);
}

}  // namespace tarnel::data
