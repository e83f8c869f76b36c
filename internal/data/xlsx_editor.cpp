// Editing a workbook in place: the cells are set in the sheet's own XML, and
// the package is written out with that part (and, when a formula was
// overwritten, the calculation chain) replaced and every other part as it was.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/data/datafile_internal.hpp"
#include "internal/data/datafile_io.hpp"
#include "internal/data/xlsx.hpp"
#include "internal/data/xlsx_package.hpp"

namespace tarnel::data {

namespace {

// Keeps everything of the part as it was parsed: declaration, comments,
// processing instructions, blanks-only texts, attribute values unaltered.
constexpr unsigned kEditParse = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments |
                                pugi::parse_ws_pcdata_single;

// Appends, since pugixml may hand over the document in several chunks.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Raw format adds no indentation, which would otherwise become new text in the part. The
// no-declaration flag only stops pugixml from adding a declaration of its own; one that was parsed
// is a node of the document and is written back.
std::string serialize(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

// The element name for a new child, in the namespace prefix of its parent.
std::string nameLike(const pugi::xml_node& parent, const char* local) {
  // Under a parent "x:row" the local name "c" becomes "x:c"; the + 1 keeps the colon. Without the
  // prefix the new element could fall outside the sheet's namespace and not be seen as a cell.
  const char* colon = std::strchr(parent.name(), ':');
  if (colon == nullptr) return local;
  return std::string(parent.name(), static_cast<size_t>(colon - parent.name() + 1)) + local;
}

// Inserts a new child element before extLst, which must stay last.
pugi::xml_node addChild(pugi::xml_node parent, const char* local) {
  std::string name = nameLike(parent, local);
  pugi::xml_node ext = childLocal(parent, "extLst");
  return ext ? parent.insert_child_before(name.c_str(), ext) : parent.append_child(name.c_str());
}

// Whether the text has blanks that a reader may trim or collapse unless the element carries
// xml:space="preserve": at either end, in a double space, or around a line feed.
bool needsPreserve(const std::string& s) {
  if (s.empty()) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return blank(s.front()) || blank(s.back()) || s.find('\n') != std::string::npos ||
         s.find("  ") != std::string::npos;
}

// The smallest rectangle round the cells added. While set is false the four numbers mean nothing;
// the first add makes them all that one cell, so 0 never enters the minimum.
struct Bounds {
  uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  bool set = false;
  void add(uint32_t r, uint32_t c) {
    if (!set) {
      r1 = r2 = r, c1 = c2 = c, set = true;
      return;
    }
    r1 = std::min(r1, r), r2 = std::max(r2, r), c1 = std::min(c1, c), c2 = std::max(c2, c);
  }
};

// Sets one cell's value, keeping its style; returns whether a formula went.
bool setCell(pugi::xml_node c, const CellWrite& w) {
  bool had_formula = false;
  for (pugi::xml_node ch = c.first_child(); ch;) {
    // Taken before the removal, after which ch can no longer lead to its sibling.
    pugi::xml_node next = ch.next_sibling();
    if (isLocal(ch, "f")) had_formula = true;
    if (isLocal(ch, "f") || isLocal(ch, "v") || isLocal(ch, "is")) c.remove_child(ch);
    ch = next;
  }
  // The type and the metadata indexes describe the value just removed. The type is set again below
  // where the kind needs one; a number goes without. The style attribute is not touched.
  c.remove_attribute("t");
  c.remove_attribute("vm");
  c.remove_attribute("cm");
  // An empty text clears the cell: the element stays, with its style and no value.
  if (w.Text.empty()) return had_formula;
  switch (w.Kind) {
    case CellKind::Number:
      addChild(c, "v").text().set(w.Text.c_str());
      break;
    case CellKind::Bool:
      c.append_attribute("t").set_value("b");
      // Only the exact text "true" is stored as 1; any other non-empty text becomes 0.
      addChild(c, "v").text().set(w.Text == "true" ? "1" : "0");
      break;
    case CellKind::Text: {
      // The text is put inline in the cell, so the shared strings part needs no new entry and can
      // be carried over unchanged.
      c.append_attribute("t").set_value("inlineStr");
      pugi::xml_node is = addChild(c, "is");
      pugi::xml_node t = is.append_child(nameLike(c, "t").c_str());
      if (needsPreserve(w.Text)) t.append_attribute("xml:space").set_value("preserve");
      t.text().set(escapeXString(w.Text).c_str());
      break;
    }
  }
  return had_formula;
}

// Widens the row's column hint to take in col: "1:5" with column 8 becomes "1:8". The attribute is
// optional, so a row without it gets none, and one that cannot be read is dropped.
void extendSpans(pugi::xml_node row, uint32_t col) {
  pugi::xml_attribute spans = row.attribute("spans");
  if (!spans) return;
  unsigned lo = 0, hi = 0;
  if (std::sscanf(spans.value(), "%u:%u", &lo, &hi) != 2) {
    row.remove_attribute(spans);
    return;
  }
  lo = std::min<unsigned>(lo, col), hi = std::max<unsigned>(hi, col);
  spans.set_value((std::to_string(lo) + ":" + std::to_string(hi)).c_str());
}

void updateDimension(pugi::xml_node root, const Bounds& written) {
  if (!written.set) return;
  pugi::xml_node dim = childLocal(root, "dimension");
  if (!dim) return;
  // Starts from the written cells and adds both corners of the old range, so the dimension grows
  // but does not shrink: "A1:C5" with a write at E2 becomes "A1:E5". A single cell is written
  // without a colon.
  Bounds b = written;
  std::string ref = dim.attribute("ref").value();
  size_t colon = ref.find(':');
  uint32_t r = 0, c = 0;
  if (parseCellRef(ref.substr(0, colon), r, c)) b.add(r, c);
  if (colon != std::string::npos && parseCellRef(ref.substr(colon + 1), r, c)) b.add(r, c);
  std::string nref = cellRef(b.r1, b.c1);
  if (b.r1 != b.r2 || b.c1 != b.c2) nref += ":" + cellRef(b.r2, b.c2);
  if (!dim.attribute("ref")) dim.append_attribute("ref");
  dim.attribute("ref").set_value(nref.c_str());
}

// Drops the calculation chain's entries for cells that no longer hold a
// formula. An entry without a sheet id belongs to the sheet of the one before.
std::string pruneCalcChain(const std::string& xml, int64_t sheet_id, const std::set<std::string>& refs,
                           bool& changed) {
  pugi::xml_document doc;
  // A chain that does not parse is returned as it came with changed left alone, so the caller does
  // not replace the part.
  if (!doc.load_buffer(xml.data(), xml.size(), kEditParse)) return xml;
  int64_t current = 0;
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node c = root.first_child(); c;) {
    pugi::xml_node next = c.next_sibling();
    if (isLocal(c, "c")) {
      pugi::xml_attribute i = c.attribute("i");
      if (i) current = i.as_llong();
      if (current == sheet_id && refs.count(c.attribute("r").value())) {
        // The next entry may rely on this one for its sheet id, so the id is handed on before the
        // removal: with i="2" on A1 and none on B1, dropping A1 puts i="2" on B1. If B1 goes too,
        // it passes the id on in the same way.
        if (i && next && isLocal(next, "c") && !next.attribute("i")) {
          next.append_attribute("i").set_value(i.value());
        }
        root.remove_child(c);
        changed = true;
      }
    }
    c = next;
  }
  return changed ? serialize(doc) : xml;
}

// Copies the package's bytes into dest, a file the caller created for it
// (never through a link planted in its place).
Error copyInto(const std::string& from, const std::string& dest) {
  int in = io::openRead(from);
  if (in < 0) return Errorf("open %s: %s", from, std::strerror(errno));
  int out = io::openOverwrite(dest);
  if (out < 0) {
    // Saved at once, because the close that follows may overwrite errno.
    int err = errno;
    ::close(in);
    return Errorf("open %s: %s", dest, std::strerror(err));
  }
  Error e;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = Errorf("read %s: %s", from, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if ((e = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), dest))) break;
  }
  ::close(in);
  // A close can report a write that failed late, so its result counts, unless an earlier error is
  // already held.
  if (::close(out) != 0 && !e) e = Errorf("close %s: %s", dest, std::strerror(errno));
  return e;
}

// Looks for the exact name first, then without regard to case. The source made here does not copy
// data: libzip reads it when the archive is closed, so the caller must keep the string alive and
// unchanged until then.
Error replacePart(zip_t* z, const std::string& name, const std::string& data) {
  zip_int64_t idx = zip_name_locate(z, name.c_str(), 0);
  if (idx < 0) idx = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return Errorf("xlsx: the package has no part %s", name);
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  if (src == nullptr) return zipError(name, zip_get_error(z));
  if (zip_file_replace(z, static_cast<zip_uint64_t>(idx), src, 0) != 0) {
    // libzip takes over the source only when the replace succeeds; after a failure it is still
    // ours to free.
    zip_source_free(src);
    return zipError(name, zip_get_error(z));
  }
  zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  return {};
}

}  // namespace

// The sheet and the calculation chain are edited in memory first and dest is touched only
// afterwards, so a part that cannot be read or a cell outside the sheet fails before anything is
// written. An index past the last sheet throws from at().
Error Workbook::SaveWithCells(size_t sheet, const std::vector<CellWrite>& cells,
                              const std::string& dest) const {
  const Sheet& sh = s_->sheets.at(sheet);
  auto data = readPart(*s_, sh.Part);
  if (!data) return data.error();
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(data->data(), data->size(), kEditParse);
  if (!pr) return Errorf("xlsx: %s: %s", sh.Part, pr.description());
  pugi::xml_node root = doc.document_element();
  pugi::xml_node sheet_data = childLocal(root, "sheetData");
  if (!sheet_data) return Errorf("xlsx: %s: the sheet has no cell data", sh.Part);

  // Rows by number; rows and cells that carry no number get theirs written
  // out, so that inserting does not shift them.
  std::map<uint32_t, pugi::xml_node> rows;
  uint32_t row_no = 0;
  for (pugi::xml_node row : sheet_data.children()) {
    if (!isLocal(row, "row")) continue;
    pugi::xml_attribute r = row.attribute("r");
    // A row without a number follows the one before it: after row 5 it is row 6, and the first is
    // row 1.
    row_no = r ? r.as_uint() : row_no + 1;
    if (!r) row.append_attribute("r").set_value(row_no);
    rows[row_no] = row;
  }

  // Sorted by row, then column. The sort is stable, so of two writes to the same cell the later
  // one in the caller's list is applied last and stays.
  std::vector<CellWrite> sorted = cells;
  std::stable_sort(sorted.begin(), sorted.end(), [](const CellWrite& a, const CellWrite& b) {
    return std::tie(a.Row, a.Col) < std::tie(b.Row, b.Col);
  });
  Bounds written;
  std::set<std::string> formulas_gone;
  for (const CellWrite& w : sorted) {
    if (w.Row == 0 || w.Col == 0 || w.Row > 1048576 || w.Col > 16384) {
      return Errorf("xlsx: the cell at row %d, column %d is outside the sheet", w.Row, w.Col);
    }
    pugi::xml_node row;
    // Finds the row itself or the first one below it, before which a new row is inserted; with
    // neither, the row goes at the end. This keeps the rows ascending, and the map takes in each
    // new row for the writes that follow.
    auto it = rows.lower_bound(w.Row);
    if (it != rows.end() && it->first == w.Row) {
      row = it->second;
    } else {
      std::string name = nameLike(sheet_data, "row");
      row = it != rows.end() ? sheet_data.insert_child_before(name.c_str(), it->second)
                             : sheet_data.append_child(name.c_str());
      row.append_attribute("r").set_value(w.Row);
      rows[w.Row] = row;
    }
    // First pass: gives cells without an address the one their position implies, so that a bare
    // cell after C4 becomes D4. It has to finish before a cell is inserted, which would shift
    // those positions.
    uint32_t col_no = 0;
    for (pugi::xml_node c : row.children()) {
      if (!isLocal(c, "c")) continue;
      pugi::xml_attribute r = c.attribute("r");
      uint32_t rr = 0, cc = 0;
      if (r && parseCellRef(r.value(), rr, cc)) {
        col_no = cc;
      } else {
        ++col_no;
        if (!r) c.prepend_attribute("r").set_value(cellRef(w.Row, col_no).c_str());
      }
    }
    // Second pass: stops at the cell itself or at the first one to its right, before which a new
    // cell must go to keep the columns ascending.
    pugi::xml_node cell, before;
    for (pugi::xml_node c : row.children()) {
      if (!isLocal(c, "c")) continue;
      uint32_t rr = 0;
      if (!parseCellRef(c.attribute("r").value(), rr, col_no)) continue;
      if (col_no == w.Col) {
        cell = c;
        break;
      }
      if (col_no > w.Col) {
        before = c;
        break;
      }
    }
    std::string ref = cellRef(w.Row, w.Col);
    if (!cell) {
      if (w.Text.empty()) continue;  // nothing to clear where there is no cell
      std::string name = nameLike(row, "c");
      if (before) {
        cell = row.insert_child_before(name.c_str(), before);
      } else {
        pugi::xml_node ext = childLocal(row, "extLst");
        cell = ext ? row.insert_child_before(name.c_str(), ext) : row.append_child(name.c_str());
      }
      cell.append_attribute("r").set_value(ref.c_str());
    }
    if (setCell(cell, w)) formulas_gone.insert(ref);
    extendSpans(row, w.Col);
    written.add(w.Row, w.Col);
  }
  updateDimension(root, written);
  std::string new_sheet = serialize(doc);

  std::string new_chain;
  bool chain_changed = false;
  // The chain lists the cells that hold formulas, so it needs a change only when a formula was
  // overwritten, and not every package has one.
  if (!formulas_gone.empty() && !s_->calc_chain.empty() && hasPart(s_->zip.get(), s_->calc_chain)) {
    auto chain = readPart(*s_, s_->calc_chain);
    if (!chain) return chain.error();
    new_chain = pruneCalcChain(*chain, sh.SheetId, formulas_gone, chain_changed);
  }

  if (Error e = copyInto(s_->path, dest)) return e;
  int code = 0;
  zip_t* z = zip_open(dest.c_str(), 0, &code);
  if (z == nullptr) {
    // A failed open leaves no archive to ask for its error, so one is built from the code; it is
    // released only after zipError has used it.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e = zipError(dest, &err);
    zip_error_fini(&err);
    return e;
  }
  ZipPtr out(z);
  if (Error e = replacePart(z, sh.Part, new_sheet)) return e;
  if (chain_changed) {
    if (Error e = replacePart(z, s_->calc_chain, new_chain)) return e;
  }
  // The replaced parts are written here, while new_sheet and new_chain are still in scope. A
  // successful close also frees the archive, so the guard must let go of it; after a failed one
  // the guard still owns it.
  if (zip_close(z) != 0) return zipError(dest, zip_get_error(z));
  out.release();
  return {};
}

}  // namespace tarnel::data
