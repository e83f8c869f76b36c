// The inside of an open workbook package, shared by its reader and its editor.
#pragma once

#include <zip.h>

#include <cstring>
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

struct Workbook::State {
  std::string path;
  ZipPtr zip;
  std::vector<Sheet> sheets;
  std::vector<std::string> strings;      // shared strings
  std::vector<std::string> style_codes;  // number format code of each cell style
  bool date1904 = false;
  std::string calc_chain;  // part name of the calculation chain, if any
};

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

// The bytes of a part; ErrNotExist-like error naming the part when absent.
tarnel::Result<std::string> readPart(zip_t* zip, const std::string& name);
bool hasPart(zip_t* zip, const std::string& name);
// The error of a package operation, in the zip library's words.
Error zipError(std::string_view what, zip_error_t* err);

}  // namespace tarnel::data
