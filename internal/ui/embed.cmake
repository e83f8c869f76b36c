# Writes OUT, a C++ file holding every file under ROOT as a PageFile of
# EmbeddedPage(). Run by the build (cmake -P) whenever a page file changes.
# The page's markup library and fonts are not in the repository: scripts/setup
# fills them. A program built without them would open a blank window, so the
# build stops here, naming what is missing and how to get it.
# What is needed is read from the page's own markup, styles and scripts.
file(GLOB_RECURSE _own RELATIVE ${ROOT} ${ROOT}/*.html ${ROOT}/*.css ${ROOT}/*.js)
list(FILTER _own EXCLUDE REGEX "^vendor/")
set(_needed "")
foreach(_f IN LISTS _own)
  file(READ ${ROOT}/${_f} _text)
  string(REGEX MATCHALL "(vendor|fonts)/[A-Za-z0-9._-]+" _refs "${_text}")
  list(APPEND _needed ${_refs})
endforeach()
if(_needed)
  list(REMOVE_DUPLICATES _needed)
  set(_missing "")
  foreach(_n IN LISTS _needed)
    if(NOT EXISTS ${ROOT}/${_n})
      string(APPEND _missing "\n  ${ROOT}/${_n}")
    endif()
  endforeach()
  if(_missing)
    message(FATAL_ERROR "The page's files are missing:${_missing}\n"
                        "They are filled by scripts/setup (from the page's npm packages): run scripts/setup "
                        "in the source folder, then build again.")
  endif()
endif()

file(GLOB_RECURSE _files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT _files)
set(_defs "")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _files)
  file(READ ${ROOT}/${_f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _defs "const char f${_i}[] = {${_bytes} 0};\n")
  string(APPEND _table "    {\"${_f}\", std::string_view(f${_i}, ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Made by internal/ui/embed.cmake from ${ROOT}; not edited by hand.
#include \"internal/ui/bridge.hpp\"

namespace tarnel::ui {
namespace {
${_defs}const PageFile kFiles[] = {
${_table}    {\"\", {}},
};
}  // namespace

std::span<const PageFile> EmbeddedPage() { return {kFiles, sizeof(kFiles) / sizeof(kFiles[0]) - 1}; }

}  // namespace tarnel::ui
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
