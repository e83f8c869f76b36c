// The inside of an open workbook package, shared by its reader and its editor.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/data/xlsx.hpp"

namespace tarnel::data {

struct ZipDiscard {
  void operator()(zip_t* z) const {
    if (z != nullptr) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

// The shared strings as one block of text with the end of each string, so
// that millions of short strings cost a few bytes each.
struct SharedStrings {
  std::string text;
  std::vector<uint32_t> ends;
  size_t size() const { return ends.size(); }
  std::string_view at(size_t i) const {
    uint32_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(from, ends[i] - from);
  }
};

struct Workbook::State {
  std::string path;
  std::string display;  // the name errors give the file
  ZipPtr zip;
  std::vector<Sheet> sheets;
  SharedStrings strings;
  std::vector<std::string> codes;     // the distinct number format codes
  std::vector<uint32_t> style_codes;  // index into codes of each cell style
  bool date1904 = false;
  std::string calc_chain;         // part name of the calculation chain, if any
  mutable uint64_t inflated = 0;  // bytes unpacked from the package so far
};

// Streams the inflated bytes of one part to fn, chunk by chunk, within the
// package's bounds: a part may not inflate beyond its declared size, nor
// beyond the bytes that a package may unpack in all.
Error streamPart(const Workbook::State& s, const std::string& name,
                 const std::function<Error(std::string_view)>& fn);

// The name of an element or attribute without its namespace prefix.
inline const char* localName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}
inline bool isLocal(const pugi::xml_node& n, const char* local) {
  return std::strcmp(localName(n.name()), local) == 0;
}
inline pugi::xml_node childLocal(const pugi::xml_node& n, const char* local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && isLocal(c, local)) return c;
  }
  return {};
}

// The bytes of a part (within the same bounds as streamPart); an error
// naming the part when absent.
tarnel::Result<std::string> readPart(const Workbook::State& s, const std::string& name);
bool hasPart(zip_t* zip, const std::string& name);
// The error of a package operation, in the zip library's words.
Error zipError(std::string_view what, zip_error_t* err);

}  // namespace tarnel::data
