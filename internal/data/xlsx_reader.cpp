// Reading a workbook: its sheets, shared strings, styles and cells.

#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/data/datafile_internal.hpp"
#include "internal/data/xlsx.hpp"
#include "internal/data/xlsx_package.hpp"

namespace tarnel::data {

Error zipError(std::string_view what, zip_error_t* err) {
  return Errorf("xlsx: %s: %s", what, zip_error_strerror(err));
}

// Uses the same two lookups as streamPart, exact name first and then without regard to case, so a
// name accepted here is also found there.
bool hasPart(zip_t* zip, const std::string& name) {
  return zip_name_locate(zip, name.c_str(), 0) >= 0 || zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE) >= 0;
}

Error streamPart(const Workbook::State& s, const std::string& name,
                 const std::function<Error(std::string_view)>& fn) {
  zip_t* zip = s.zip.get();
  zip_int64_t idx = zip_name_locate(zip, name.c_str(), 0);
  if (idx < 0) idx = zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return Errorf("xlsx: the package has no part %s", name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(idx), 0, &st) != 0)
    return zipError(name, zip_get_error(zip));
  // The declared size is only a claim: it is never used to reserve memory,
  // and a part that inflates past it is damaged (or built to exhaust us).
  uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : UINT64_MAX;
  zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(idx), 0);
  if (f == nullptr) return zipError(name, zip_get_error(zip));
  // Closes the part on every return below, including an error from fn.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
  uint64_t got = 0;
  std::string buf(65536, '\0');
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return zipError(name, zip_file_get_error(f));
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
    // This count belongs to the workbook, not to the call: it goes on from part to part, and
    // reading the same sheet twice adds its bytes twice. Both limits are tested before fn sees the
    // chunk, so a handler never works on bytes beyond them.
    s.inflated += static_cast<uint64_t>(n);
    if (got > declared) return Errorf("xlsx: %s: the part holds more bytes than the package declares", name);
    if (s.inflated > bounds::kInflatedBytes)
      return Errorf("xlsx: the package unpacks to more than %d MiB", bounds::kInflatedBytes >> 20);
    if (Error e = fn(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
  }
  return {};
}

tarnel::Result<std::string> readPart(const Workbook::State& s, const std::string& name) {
  std::string data;
  Error e = streamPart(s, name, [&](std::string_view chunk) -> Error {
    // Tested before the append, so the string never grows past the limit. The error travels back
    // through streamPart, and the bytes gathered so far are dropped.
    if (data.size() + chunk.size() > bounds::kWholePartBytes)
      return Errorf("xlsx: %s: the part is larger than %d MiB", name, bounds::kWholePartBytes >> 20);
    data.append(chunk);
    return {};
  });
  if (e) return Fail(e);
  return data;
}

namespace {

// Builds a whole document tree, which suits the small relationship and workbook parts. Strings,
// styles and sheets go through parseStream instead, which never holds the full part. load_buffer
// makes its own copy of the bytes, so the tree may outlive data.
tarnel::Result<pugi::xml_document> parsePart(const Workbook::State& s, const std::string& name) {
  auto data = readPart(s, name);
  if (!data) return Fail(data.error());
  pugi::xml_document doc;
  pugi::xml_parse_result r =
      doc.load_buffer(data->data(), data->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r)
    return Fail(Errorf("xlsx: %s: %s at byte %d", name, r.description(), static_cast<int64_t>(r.offset)));
  return doc;
}

// The folder of a part name ("xl/workbook.xml" -> "xl/").
std::string folderOf(const std::string& part) {
  size_t slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// A relationship target resolved against the part that holds it.
std::string resolveTarget(const std::string& source_part, std::string_view target) {
  // A target with a leading slash starts at the root of the package, any other at the folder of
  // its source part. From xl/worksheets/sheet1.xml, ../styles.xml joins to
  // xl/worksheets/../styles.xml and resolves to xl/styles.xml.
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                           : folderOf(source_part) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result never climbs out of
      // the package.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// xl/workbook.xml keeps its relationships in xl/_rels/workbook.xml.rels.
std::string relsOf(const std::string& part) {
  std::string folder = folderOf(part);
  return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

// Only the last segment of the type is kept because the strict and transitional forms of the
// format use different URIs in front of the same final word.
struct Rel {
  std::string type;  // the last segment of the relationship type
  std::string target;
};

// The relationships of a part by id; a part without relationships has none.
tarnel::Result<std::map<std::string, Rel>> readRels(const Workbook::State& s, const std::string& part) {
  std::map<std::string, Rel> out;
  // An empty part name stands for the package itself.
  std::string name = part.empty() ? "_rels/.rels" : relsOf(part);
  if (!hasPart(s.zip.get(), name)) return out;
  auto doc = parsePart(s, name);
  if (!doc) return Fail(doc.error());
  for (pugi::xml_node r : doc->document_element().children()) {
    if (!isLocal(r, "Relationship")) continue;
    // An external target is an address outside the package, so resolving it as a part name would
    // make no sense.
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    std::string type = r.attribute("Type").value();
    size_t slash = type.rfind('/');
    // If an id occurs twice, the later relationship replaces the earlier one.
    out[r.attribute("Id").value()] = {slash == std::string::npos ? type : type.substr(slash + 1),
                                      resolveTarget(part, r.attribute("Target").value())};
  }
  return out;
}

// XML booleans are written in either of these two ways. An absent attribute arrives as an empty
// string and counts as false.
bool truthy(std::string_view v) {
  return v == "1" || v == "true";
}

// An ISO 8601 date or date-time of a "d" cell as a serial number.
bool isoToSerial(std::string_view s, bool date1904, double& serial) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double sec = 0;
  std::string text(s);
  // The date must have all three numbers, while a missing time leaves midnight.
  // 2024-05-01T12:00:00 gives 45413.5.
  if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return false;
  size_t t = text.find('T');
  if (t != std::string::npos) std::sscanf(text.c_str() + t + 1, "%d:%d:%lf", &h, &mi, &sec);
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects days that no calendar has, among them 1900-02-29, and display then shows the cell's
  // text as it stands.
  if (!ymd.ok()) return false;
  // Counting from 30 December 1899 makes 1 March 1900 day 61, as the 1900 system has it. Earlier
  // days come out one too high because that system also counts a 29 February 1900: 1 January 1900
  // is 2 days after the base and is lowered to 1.
  sys_days base = date1904 ? sys_days{year{1904} / January / 1} : sys_days{year{1899} / December / 30};
  double days = static_cast<double>((sys_days{ymd} - base).count());
  if (!date1904 && days < 61) days -= 1;  // before the 1900 system's false leap day
  serial = days + (h * 3600 + mi * 60 + sec) / 86400.0;
  return true;
}

// The characters of UTF-8 text (bytes that begin a character).
size_t charCount(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte é counts once.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A plain decimal number of at most max, as row numbers and indexes are
// written; anything else (signs, exponents, blanks) is no number.
bool parseIndex(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is at most max before the next multiplication. With the 32-bit
    // limits used here a long run of digits therefore cannot wrap around. On failure out keeps its
    // old value.
    if (v > max) return false;
  }
  out = v;
  return true;
}

// ---- a pull of XML events over a part's inflated bytes ------------------------

// Element names without their namespace prefix, attributes as name/value
// pairs in expat's layout.
struct XmlHandler {
  // The callbacks of one parse, in document order. An error returned from any of them ends the
  // parse and becomes its result.
  virtual ~XmlHandler() = default;
  virtual Error start(std::string_view name, const char** attrs) = 0;
  virtual Error end(std::string_view name) = 0;
  // Expat may deliver one run of text in several pieces, so a handler must collect them until the
  // element ends. Handlers that need only attributes, such as StylesHandler, keep this default.
  virtual Error text(std::string_view) { return {}; }
};

std::string_view local(const char* name) {
  return localName(name);
}

// The array alternates names and values and ends with a null pointer. Null means the attribute is
// absent, which callers tell apart from an empty value.
const char* attr(const char** attrs, std::string_view name) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (local(attrs[i]) == name) return attrs[i + 1];
  }
  return nullptr;
}

// Joins expat's C callbacks to an XmlHandler. A callback cannot return an error, so the handler's
// error waits in err_ until feed picks it up. The parser keeps a pointer to this object, which is
// why it must not be copied, and the handler has to outlive it.
class XmlStream {
 public:
  XmlStream(std::string part, XmlHandler& h) : part_(std::move(part)), h_(h) {
    p_ = XML_ParserCreate(nullptr);
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &XmlStream::onStart, &XmlStream::onEnd);
    XML_SetCharacterDataHandler(p_, &XmlStream::onText);
  }
  ~XmlStream() { XML_ParserFree(p_); }
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  Error feed(std::string_view chunk, bool last) {
    if (p_ == nullptr) return Errorf("xlsx: %s: no memory for the parser", part_);
    if (XML_Parse(p_, chunk.data(), static_cast<int>(chunk.size()), last ? 1 : 0) == XML_STATUS_OK) return {};
    // After stop, expat itself reports only that parsing was aborted. The handler's own error says
    // why, so it comes first.
    if (err_) return err_;
    return Errorf("xlsx: %s: %s at line %d", part_, XML_ErrorString(XML_GetErrorCode(p_)),
                  static_cast<int64_t>(XML_GetCurrentLineNumber(p_)));
  }

 private:
  // Expat may still make a few callbacks after being stopped, for example the end of an empty
  // element. The first error is kept, and the callbacks below do nothing once err_ is set.
  void stop(Error e) {
    if (!err_) err_ = std::move(e);
    XML_StopParser(p_, XML_FALSE);
  }
  static void onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->err_) return;
    if (Error e = s->h_.start(local(name), attrs)) s->stop(std::move(e));
  }
  static void onEnd(void* self, const XML_Char* name) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->err_) return;
    if (Error e = s->h_.end(local(name))) s->stop(std::move(e));
  }
  static void onText(void* self, const XML_Char* text, int len) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->err_) return;
    if (Error e = s->h_.text(std::string_view(text, static_cast<size_t>(len)))) s->stop(std::move(e));
  }

  std::string part_;
  XmlHandler& h_;
  XML_Parser p_ = nullptr;
  Error err_;
};

Error parseStream(const Workbook::State& s, const std::string& part, XmlHandler& h) {
  XmlStream x(part, h);
  if (Error e = streamPart(s, part, [&](std::string_view chunk) { return x.feed(chunk, false); })) return e;
  // The empty last chunk tells expat that the document is over. Without it a part cut off in the
  // middle would pass as complete.
  return x.feed({}, true);
}

// Text collected for one string item or cell value, within the cell bound.
class TextBuf {
 public:
  void clear() { s_.clear(); }
  // False when the text has grown past what a cell may hold.
  bool append(std::string_view t) {
    s_.append(t);
    // The cheap byte test avoids recounting the whole text for each piece. It lets plain ASCII
    // grow to four times the character limit, and SheetHandler::end makes the exact count when the
    // cell closes.
    return s_.size() <= bounds::kCellChars * 4 || charCount(s_) <= bounds::kCellChars;
  }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

Error tooLong(const std::string& part) {
  return Errorf("xlsx: %s: a cell holds more than %d characters", part, bounds::kCellChars);
}

// Shared strings: the text of each item, plain or in rich text runs (phonetic
// runs are not part of the displayed text).
class StringsHandler : public XmlHandler {
 public:
  StringsHandler(std::string part, SharedStrings& out) : part_(std::move(part)), out_(out) {}
  Error start(std::string_view name, const char**) override {
    if (name == "si") {
      in_si_ = true;
      cur_.clear();
    } else if (name == "rPh") {
      // Phonetic runs hold t elements of their own, and this depth keeps their text out of the
      // string.
      ++in_phonetic_;
    } else if (name == "t" && in_si_ && in_phonetic_ == 0) {
      in_t_ = true;
    }
    return {};
  }
  Error end(std::string_view name) override {
    if (name == "t") {
      in_t_ = false;
    } else if (name == "rPh") {
      --in_phonetic_;
    } else if (name == "si" && in_si_) {
      in_si_ = false;
      // Unescaping waits for the end of the item because an escape such as _x000D_ can be split
      // between two pieces of text.
      std::string text = unescapeXString(cur_.str());
      // The 4 bytes per item are its entry in ends, so a long list of empty strings also counts
      // towards the limit. The 32-bit offsets below rely on this bound.
      if (out_.text.size() + text.size() + 4 * (out_.ends.size() + 1) > bounds::kSharedStringBytes)
        return Errorf("xlsx: %s: the shared strings exceed %d MiB", part_, bounds::kSharedStringBytes >> 20);
      out_.text += text;
      // An empty item gets an entry too: cells refer to strings by position, and leaving one out
      // would shift all that follow.
      out_.ends.push_back(static_cast<uint32_t>(out_.text.size()));
    }
    return {};
  }
  Error text(std::string_view t) override {
    if (in_t_ && !cur_.append(t)) return tooLong(part_);
    return {};
  }

 private:
  std::string part_;
  SharedStrings& out_;
  TextBuf cur_;
  bool in_si_ = false, in_t_ = false;
  int in_phonetic_ = 0;
};

// Styles: the number format of each cell style (cellXfs), by custom code or
// built-in id. Each distinct code is kept once.
class StylesHandler : public XmlHandler {
 public:
  // The custom codes must be read before the cell styles that look them up, which is the order a
  // styles part has them in. The two flags matter because numFmt and xf elements also occur in
  // other sections, whose entries would shift the style numbers.
  StylesHandler(std::string part, Workbook::State& st) : part_(std::move(part)), st_(st) {}
  Error start(std::string_view name, const char** attrs) override {
    if (name == "numFmts") {
      in_fmts_ = true;
    } else if (name == "cellXfs") {
      in_xfs_ = true;
    } else if (name == "numFmt" && in_fmts_) {
      const char* code = attr(attrs, "formatCode");
      std::string_view c = code ? code : "";
      if (charCount(c) > bounds::kFormatChars)
        return Errorf("xlsx: %s: a number format is longer than %d characters", part_, bounds::kFormatChars);
      if (custom_.size() >= bounds::kStyles)
        return Errorf("xlsx: %s: more than %d number formats", part_, bounds::kStyles);
      custom_[idOf(attrs)] = intern(std::string(c));
    } else if (name == "xf" && in_xfs_) {
      if (st_.style_codes.size() >= bounds::kStyles)
        return Errorf("xlsx: %s: more than %d cell styles", part_, bounds::kStyles);
      int id = idOf(attrs);
      auto it = custom_.find(id);
      // A custom code wins over a built-in one with the same id. The position in style_codes is
      // the number that a cell's s attribute gives.
      st_.style_codes.push_back(it != custom_.end() ? it->second : intern(builtinNumFmt(id)));
    }
    return {};
  }
  Error end(std::string_view name) override {
    if (name == "numFmts") in_fmts_ = false;
    if (name == "cellXfs") in_xfs_ = false;
    return {};
  }

 private:
  static int idOf(const char** attrs) {
    const char* v = attr(attrs, "numFmtId");
    return v ? std::atoi(v) : 0;
  }
  uint32_t intern(std::string code) {
    // The index is the size before the push, so it points at the slot the new code is about to
    // take. The map gets a copy of the code as its key, which leaves the text intact for the move.
    auto [it, fresh] = index_.try_emplace(code, static_cast<uint32_t>(st_.codes.size()));
    if (fresh) st_.codes.push_back(std::move(code));
    return it->second;
  }

  std::string part_;
  Workbook::State& st_;
  std::map<int, uint32_t> custom_;
  std::map<std::string, uint32_t> index_;
  bool in_fmts_ = false, in_xfs_ = false;
};

// A worksheet's cells, handed on row by row.
class SheetHandler : public XmlHandler {
 public:
  // The sink is held by reference and must live as long as the handler. ForEachRow keeps both
  // within one call.
  SheetHandler(const Workbook::State& st, std::string part, uint32_t max_cols, const Workbook::RowSink& sink)
      : st_(st), part_(std::move(part)), max_cols_(max_cols), sink_(sink) {}

  Error start(std::string_view name, const char** attrs) override {
    if (name == "sheetData") {
      in_data_ = true;
    } else if (!in_data_) {
      return {};
    } else if (name == "row") {
      const char* r = attr(attrs, "r");
      uint64_t n = 0;
      if (r == nullptr) {
        // A row without a number follows the previous one. This is the case the limit below is
        // for, since parseIndex has already bounded a written number.
        n = row_no_ + 1;
      } else if (!parseIndex(r, bounds::kSheetRows, n) || n == 0) {
        return Errorf("xlsx: %s: invalid row number %q", part_, r);
      }
      if (n > bounds::kSheetRows) return Errorf("xlsx: %s: more than %d rows", part_, bounds::kSheetRows);
      // Rows come in ascending order; a row given twice, or going back, would
      // have one of them silently lost.
      if (n <= row_no_) return Errorf("xlsx: %s: row %d comes after row %d", part_, n, row_no_);
      row_no_ = static_cast<uint32_t>(n);
      col_no_ = 0;
      // The sink may have moved the vector away, as ReadRows does, so it is brought back to a
      // known empty state.
      cells_.clear();
      in_row_ = true;
    } else if (name == "c" && in_row_) {
      const char* r = attr(attrs, "r");
      if (r != nullptr) {
        uint32_t rr = 0, cc = 0;
        if (!parseCellRef(r, rr, cc)) return Errorf("xlsx: %s: invalid cell reference %q", part_, r);
        // A reference sets the column outright, so cells may leave gaps. A cell without one takes
        // the column after the last: following C5 it is column 4.
        col_no_ = cc;
      } else {
        ++col_no_;
        if (col_no_ > bounds::kSheetCols)
          return Errorf("xlsx: %s: row %d has more than %d columns", part_, row_no_, bounds::kSheetCols);
      }
      const char* t = attr(attrs, "t");
      type_ = t ? t : "";
      const char* sv = attr(attrs, "s");
      uint64_t style = 0;
      // A missing or malformed style number becomes style 0.
      style_ = sv != nullptr && parseIndex(sv, UINT32_MAX, style) ? static_cast<uint32_t>(style) : 0;
      value_.clear();
      in_cell_ = true;
    } else if (in_cell_) {
      if (name == "v") {
        in_v_ = true;
      } else if (name == "is") {
        in_is_ = true;
      } else if (name == "rPh") {
        ++in_phonetic_;
      } else if (name == "t" && in_is_ && in_phonetic_ == 0) {
        in_t_ = true;
      }
    }
    return {};
  }

  Error end(std::string_view name) override {
    if (name == "sheetData") {
      in_data_ = false;
    } else if (name == "row" && in_row_) {
      // Empty cells at the end are trimmed, and a row with nothing left is not handed on. The sink
      // therefore sees gaps in the row numbers.
      in_row_ = false;
      while (!cells_.empty() && cells_.back().empty()) cells_.pop_back();
      if (!cells_.empty()) return sink_(row_no_, cells_);
    } else if (name == "c" && in_cell_) {
      in_cell_ = false;
      std::string text = display();
      if (charCount(text) > bounds::kCellChars) return tooLong(part_);
      // An empty cell to the right of the stored ones is dropped before the column check, so blank
      // cells that only carry a style neither widen the row nor break max_cols. Within the stored
      // width it goes on and overwrites what was there.
      if (text.empty() && col_no_ > cells_.size()) return {};
      if (col_no_ > max_cols_)
        return Errorf("xlsx: %s: row %d has more than %d columns", part_, row_no_, max_cols_);
      // Fills the columns that were skipped: A1 followed by D1 leaves B and C as empty strings.
      if (cells_.size() < col_no_) cells_.resize(col_no_);
      cells_[col_no_ - 1] = std::move(text);
    } else if (name == "v") {
      in_v_ = false;
    } else if (name == "is") {
      in_is_ = false;
    } else if (name == "rPh") {
      --in_phonetic_;
    } else if (name == "t") {
      in_t_ = false;
    }
    return {};
  }

  Error text(std::string_view t) override {
    // Only v, and t within is, are collected. The text of a formula is passed over, so a formula
    // cell shows its stored result.
    if (in_cell_ && (in_v_ || in_t_) && !value_.append(t)) return tooLong(part_);
    return {};
  }

 private:
  // The cell as the workbook displays it.
  std::string display() {
    std::string& v = value_.str();
    if (type_ == "inlineStr") return unescapeXString(v);
    if (type_ == "s") {
      uint64_t idx = 0;
      // A cell of type s holds a position in the shared strings, which were unescaped as they were
      // loaded. A position outside the list shows as empty.
      if (parseIndex(v, UINT32_MAX, idx) && idx < st_.strings.size()) return std::string(st_.strings.at(idx));
      return "";
    }
    if (type_ == "str") return unescapeXString(v);
    if (type_ == "b") return v.empty() ? "" : truthy(v) ? "TRUE" : "FALSE";
    if (type_ == "e") return v;
    if (v.empty()) return "";
    static const std::string kGeneral = "General";
    // A style number beyond the table falls back to General. The static string gives the reference
    // something lasting to bind to.
    const std::string& code = style_ < st_.style_codes.size() ? st_.codes[st_.style_codes[style_]] : kGeneral;
    double num = 0;
    // Under General a date would show as a bare serial number, so the ISO text is kept. Under
    // dd/mm/yyyy, 2024-05-01 becomes 45413 and then 01/05/2024.
    if (type_ == "d")
      return isoToSerial(v, st_.date1904, num) && code != "General" ? formatNumber(num, code, st_.date1904)
                                                                    : v;
    char* end = nullptr;
    num = std::strtod(v.c_str(), &end);
    // Only text that is a number from start to end gets formatted. Anything else is shown as
    // written.
    return (end != v.c_str() && *end == 0) ? formatNumber(num, code, st_.date1904) : v;
  }

  const Workbook::State& st_;
  std::string part_;
  uint32_t max_cols_;
  const Workbook::RowSink& sink_;
  bool in_data_ = false, in_row_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
  int in_phonetic_ = 0;
  uint32_t row_no_ = 0, col_no_ = 0, style_ = 0;
  std::string type_;
  TextBuf value_;
  std::vector<std::string> cells_;
};

}  // namespace

// Defined here, where State is a complete type, because moving or destroying a workbook may have
// to delete one.
Workbook::Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

// A sheet's position in this list is the index that ForEachRow and ReadRows take.
const std::vector<Workbook::Sheet>& Workbook::Sheets() const {
  return s_->sheets;
}

tarnel::Result<Workbook> Workbook::Open(const std::string& path) {
  return Open(path, -1, fsutil::ToUtf8(fsutil::FromUtf8(path).filename()));
}

tarnel::Result<Workbook> Workbook::Open(const std::string& path, int fd, const std::string& display) {
  auto st = std::make_unique<State>();
  st->path = path;
  st->display = display;
  int code = 0;
  zip_t* z = fd >= 0 ? zip_fdopen(fd, ZIP_RDONLY, &code) : zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    // zip_fdopen takes over the descriptor only when it succeeds, so a failure has to close it
    // here. Either way the caller has given it up.
    if (fd >= 0) ::close(fd);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The message belongs to err, so the error is built before zip_error_fini releases it.
    Error e = zipError(display, &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  // From here on State owns the archive, and every early return discards it.
  st->zip.reset(z);

  auto root = readRels(*st, "");
  if (!root) return Fail(root.error());
  // The usual name serves when the package names no main document.
  std::string wb_part = "xl/workbook.xml";
  for (const auto& [id, rel] : *root) {
    if (rel.type == "officeDocument") wb_part = rel.target;
  }
  auto wb = parsePart(*st, wb_part);
  if (!wb) return Fail(wb.error());
  auto rels = readRels(*st, wb_part);
  if (!rels) return Fail(rels.error());

  pugi::xml_node wroot = wb->document_element();
  // Without a workbookPr element pugixml yields an empty node and an empty value, which selects
  // the 1900 system.
  st->date1904 = truthy(childLocal(wroot, "workbookPr").attribute("date1904").value());
  std::set<std::string> parts;
  for (pugi::xml_node sh : childLocal(wroot, "sheets").children()) {
    if (!isLocal(sh, "sheet")) continue;
    std::string rid;
    for (pugi::xml_attribute a : sh.attributes()) {
      // The relationship id is the attribute with a namespace prefix, usually r:id. An id without
      // a prefix is not taken for it.
      if (std::strcmp(localName(a.name()), "id") == 0 && std::strchr(a.name(), ':') != nullptr)
        rid = a.value();
    }
    auto it = rels->find(rid);
    if (it == rels->end() || it->second.type != "worksheet") continue;  // chart sheets hold no cells
    // Names are compared in lower case because part lookup also ignores case, so two spellings
    // could lead to the same part.
    if (!parts.insert(strutil::ToLower(it->second.target)).second)
      return Fail(Errorf("xlsx: the part %s is listed as more than one sheet", it->second.target));
    st->sheets.push_back(
        {sh.attribute("name").value(), it->second.target, sh.attribute("sheetId").as_llong()});
  }

  std::string strings_part, styles_part;
  for (const auto& [id, rel] : *rels) {
    if (rel.type == "sharedStrings") strings_part = rel.target;
    if (rel.type == "styles") styles_part = rel.target;
    if (rel.type == "calcChain") st->calc_chain = rel.target;
  }
  // Strings and styles are loaded before any row can be read, since display looks them up. Both
  // are optional: without them string cells show as empty and numbers as General.
  if (!strings_part.empty() && hasPart(z, strings_part)) {
    StringsHandler h(strings_part, st->strings);
    if (Error e = parseStream(*st, strings_part, h)) return Fail(e);
  }
  if (!styles_part.empty() && hasPart(z, styles_part)) {
    StylesHandler h(styles_part, *st);
    if (Error e = parseStream(*st, styles_part, h)) return Fail(e);
  }
  Workbook w;
  w.s_ = std::move(st);
  return w;
}

// Each call makes a new handler and reads the part from its start, so a sheet can be read again.
// An error from the sink stops the parse and is returned. A sheet index out of range throws from
// at().
Error Workbook::ForEachRow(size_t sheet, uint32_t max_cols, const RowSink& sink) const {
  const Sheet& sh = s_->sheets.at(sheet);
  SheetHandler h(*s_, sh.Part, std::min(max_cols, bounds::kSheetCols), sink);
  return parseStream(*s_, sh.Part, h);
}

tarnel::Result<CellRows> Workbook::ReadRows(size_t sheet) const {
  CellRows rows;
  size_t held = 0;
  Error e =
      ForEachRow(sheet, bounds::kSheetCols, [&](uint32_t row_no, std::vector<std::string>& cells) -> Error {
        // rows.size() is the number of the last row stored, so skipped rows count as well as
        // cells. Row 1 with 3 cells and then row 10 with 2 give 4 + 11 = 15. The test comes before
        // the resize, so a lone cell far down cannot allocate past the limit.
        held += (row_no - rows.size()) + cells.size();
        if (held > bounds::kEditCells)
          return Errorf("xlsx: %s: the sheet has more than %d cells", s_->sheets[sheet].Part,
                        bounds::kEditCells);
        rows.resize(row_no);
        rows[row_no - 1] = std::move(cells);
        return {};
      });
  if (e) return Fail(e);
  return rows;
}

}  // namespace tarnel::data
