// Reading a workbook: its sheets, shared strings, styles and cells.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/xlsx.hpp"
#include "internal/data/xlsx_package.hpp"

namespace tarnel::data {

Error zipError(std::string_view what, zip_error_t* err) {
  return Errorf("xlsx: %s: %s", what, zip_error_strerror(err));
}

bool hasPart(zip_t* zip, const std::string& name) {
  return zip_name_locate(zip, name.c_str(), 0) >= 0 || zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE) >= 0;
}

tarnel::Result<std::string> readPart(zip_t* zip, const std::string& name) {
  zip_int64_t idx = zip_name_locate(zip, name.c_str(), 0);
  if (idx < 0) idx = zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return Fail(Errorf("xlsx: the package has no part %s", name));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(idx), 0, &st) != 0)
    return Fail(zipError(name, zip_get_error(zip)));
  zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(idx), 0);
  if (f == nullptr) return Fail(zipError(name, zip_get_error(zip)));
  std::string data;
  if ((st.valid & ZIP_STAT_SIZE) != 0) data.reserve(st.size);
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      Error e = zipError(name, zip_file_get_error(f));
      zip_fclose(f);
      return Fail(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return data;
}

namespace {

tarnel::Result<pugi::xml_document> parsePart(zip_t* zip, const std::string& name) {
  auto data = readPart(zip, name);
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
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                           : folderOf(source_part) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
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

std::string relsOf(const std::string& part) {
  std::string folder = folderOf(part);
  return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

struct Rel {
  std::string type;  // the last segment of the relationship type
  std::string target;
};

// The relationships of a part by id; a part without relationships has none.
tarnel::Result<std::map<std::string, Rel>> readRels(zip_t* zip, const std::string& part) {
  std::map<std::string, Rel> out;
  std::string name = part.empty() ? "_rels/.rels" : relsOf(part);
  if (!hasPart(zip, name)) return out;
  auto doc = parsePart(zip, name);
  if (!doc) return Fail(doc.error());
  for (pugi::xml_node r : doc->document_element().children()) {
    if (!isLocal(r, "Relationship")) continue;
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    std::string type = r.attribute("Type").value();
    size_t slash = type.rfind('/');
    out[r.attribute("Id").value()] = {slash == std::string::npos ? type : type.substr(slash + 1),
                                      resolveTarget(part, r.attribute("Target").value())};
  }
  return out;
}

// The text of a string item: plain, or rich text runs (phonetic runs are not
// part of the displayed text).
std::string itemText(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    if (isLocal(c, "t")) {
      out += c.child_value();
    } else if (isLocal(c, "r")) {
      out += childLocal(c, "t").child_value();
    }
  }
  return unescapeXString(out);
}

bool truthy(const char* v) {
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0;
}

// An ISO 8601 date or date-time of a "d" cell as a serial number.
bool isoToSerial(std::string_view s, bool date1904, double& serial) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double sec = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return false;
  size_t t = text.find('T');
  if (t != std::string::npos) std::sscanf(text.c_str() + t + 1, "%d:%d:%lf", &h, &mi, &sec);
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  sys_days base = date1904 ? sys_days{year{1904} / January / 1} : sys_days{year{1899} / December / 30};
  double days = static_cast<double>((sys_days{ymd} - base).count());
  if (!date1904 && days < 61) days -= 1;  // before the 1900 system's false leap day
  serial = days + (h * 3600 + mi * 60 + sec) / 86400.0;
  return true;
}

}  // namespace

Workbook::Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<Workbook::Sheet>& Workbook::Sheets() const {
  return s_->sheets;
}

tarnel::Result<Workbook> Workbook::Open(const std::string& path) {
  auto st = std::make_unique<State>();
  st->path = path;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e = zipError(std::filesystem::path(path).filename().string(), &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  st->zip.reset(z);

  auto root = readRels(z, "");
  if (!root) return Fail(root.error());
  std::string wb_part = "xl/workbook.xml";
  for (const auto& [id, rel] : *root) {
    if (rel.type == "officeDocument") wb_part = rel.target;
  }
  auto wb = parsePart(z, wb_part);
  if (!wb) return Fail(wb.error());
  auto rels = readRels(z, wb_part);
  if (!rels) return Fail(rels.error());

  pugi::xml_node wroot = wb->document_element();
  st->date1904 = truthy(childLocal(wroot, "workbookPr").attribute("date1904").value());
  for (pugi::xml_node sh : childLocal(wroot, "sheets").children()) {
    if (!isLocal(sh, "sheet")) continue;
    std::string rid;
    for (pugi::xml_attribute a : sh.attributes()) {
      if (std::strcmp(localName(a.name()), "id") == 0 && std::strchr(a.name(), ':') != nullptr)
        rid = a.value();
    }
    auto it = rels->find(rid);
    if (it == rels->end() || it->second.type != "worksheet") continue;  // chart sheets hold no cells
    st->sheets.push_back(
        {sh.attribute("name").value(), it->second.target, sh.attribute("sheetId").as_llong()});
  }

  std::string strings_part, styles_part;
  for (const auto& [id, rel] : *rels) {
    if (rel.type == "sharedStrings") strings_part = rel.target;
    if (rel.type == "styles") styles_part = rel.target;
    if (rel.type == "calcChain") st->calc_chain = rel.target;
  }
  if (!strings_part.empty() && hasPart(z, strings_part)) {
    auto doc = parsePart(z, strings_part);
    if (!doc) return Fail(doc.error());
    for (pugi::xml_node si : doc->document_element().children()) {
      if (isLocal(si, "si")) st->strings.push_back(itemText(si));
    }
  }
  if (!styles_part.empty() && hasPart(z, styles_part)) {
    auto doc = parsePart(z, styles_part);
    if (!doc) return Fail(doc.error());
    pugi::xml_node sroot = doc->document_element();
    std::map<int, std::string> custom;
    for (pugi::xml_node f : childLocal(sroot, "numFmts").children()) {
      if (isLocal(f, "numFmt")) custom[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
    }
    for (pugi::xml_node xf : childLocal(sroot, "cellXfs").children()) {
      if (!isLocal(xf, "xf")) continue;
      int id = xf.attribute("numFmtId").as_int();
      auto it = custom.find(id);
      st->style_codes.push_back(it != custom.end() ? it->second : builtinNumFmt(id));
    }
  }
  Workbook w;
  w.s_ = std::move(st);
  return w;
}

tarnel::Result<CellRows> Workbook::ReadRows(size_t sheet) const {
  const Sheet& sh = s_->sheets.at(sheet);
  auto data = readPart(s_->zip.get(), sh.Part);
  if (!data) return Fail(data.error());
  pugi::xml_document doc;
  pugi::xml_parse_result r =
      doc.load_buffer_inplace(data->data(), data->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r)
    return Fail(Errorf("xlsx: %s: %s at byte %d", sh.Part, r.description(), static_cast<int64_t>(r.offset)));

  CellRows rows;
  uint32_t row_no = 0;
  for (pugi::xml_node row : childLocal(doc.document_element(), "sheetData").children()) {
    if (!isLocal(row, "row")) continue;
    pugi::xml_attribute rattr = row.attribute("r");
    row_no = rattr ? rattr.as_uint() : row_no + 1;
    if (row_no == 0 || row_no > 1048576)
      return Fail(Errorf("xlsx: %s: invalid row number %q", sh.Part, rattr.value()));
    uint32_t col_no = 0;
    std::vector<std::string> cells;
    for (pugi::xml_node c : row.children()) {
      if (!isLocal(c, "c")) continue;
      pugi::xml_attribute ref = c.attribute("r");
      if (ref) {
        uint32_t rr = 0, cc = 0;
        if (!parseCellRef(ref.value(), rr, cc))
          return Fail(Errorf("xlsx: %s: invalid cell reference %q", sh.Part, ref.value()));
        col_no = cc;
      } else {
        ++col_no;
      }
      std::string text;
      std::string_view t = c.attribute("t").value();
      const char* v = childLocal(c, "v").child_value();
      if (t == "inlineStr") {
        text = itemText(childLocal(c, "is"));
      } else if (t == "s") {
        char* end = nullptr;
        unsigned long idx = std::strtoul(v, &end, 10);
        if (end != v && idx < s_->strings.size()) text = s_->strings[idx];
      } else if (t == "str") {
        text = unescapeXString(v);
      } else if (t == "b") {
        if (*v != 0) text = truthy(v) ? "TRUE" : "FALSE";
      } else if (t == "e") {
        text = v;
      } else if (*v != 0) {
        size_t style = c.attribute("s").as_uint();
        const std::string& code =
            style < s_->style_codes.size() ? s_->style_codes[style] : std::string("General");
        double num = 0;
        char* end = nullptr;
        if (t == "d") {
          text = isoToSerial(v, s_->date1904, num) && code != "General"
                     ? formatNumber(num, code, s_->date1904)
                     : v;
        } else {
          errno = 0;
          num = std::strtod(v, &end);
          text = (end != v && *end == 0) ? formatNumber(num, code, s_->date1904) : std::string(v);
        }
      }
      if (cells.size() < col_no) cells.resize(col_no);
      cells[col_no - 1] = std::move(text);
    }
    while (!cells.empty() && cells.back().empty()) cells.pop_back();
    if (cells.empty()) continue;
    if (rows.size() < row_no) rows.resize(row_no);
    rows[row_no - 1] = std::move(cells);
  }
  return rows;
}

}  // namespace tarnel::data
