// Pieces shared by the loaders and writers of data files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::data {

enum class FileKind { Delimited, Workbook, Other };

// The extension from the last '.' of the path (when no folder separator
// follows it), lower-cased; "" when there is none.
std::string fileExtension(std::string_view path);
FileKind kindOf(std::string_view path);
std::string baseName(std::string_view path);

// No error when the file's attributes can be read; "el archivo ya no está en
// «path»" when it does not exist; the system's error otherwise.
Error statFile(const std::string& path);
// "«name» no es un archivo .xlsx ni .csv".
Error notDataFile(const std::string& path);

// Creates a new file prefix + random number + suffix in folder, open for
// writing, and gives its name.
tarnel::Result<int> createUnique(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                 std::string& name, mode_t mode);
Error writeAll(int fd, std::string_view data, const std::string& name);

// The rename that puts a rewritten file in place of the old one. Tests put
// their own here to see a held file refuse it, as Windows does while another
// program has the file open.
extern int (*renameOver)(const char* from, const char* to);

// Holds this process's write lock of one file (by its canonical path) for
// as long as it lives, so that two edits of a file never interleave.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tarnel::data
