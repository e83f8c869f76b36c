// The few file operations of the watcher and the finalisation that differ
// between systems; paths are UTF-8 texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace tarnel::watch::detail {

enum class Kind { Regular, Dir, Link, Other };

struct EntryInfo {
  Kind kind = Kind::Other;
  int64_t size = 0;
  SysTime mtime{};
};

// What is at path, links not followed. A missing path answers fsutil::ErrNotExist.
Result<EntryInfo> lstatEntry(const std::string& path);

// Another program holds the file open for writing.
inline const Error ErrHeldForWriting = NewError("the file is open for writing by another program");

class SharedFile {
 public:
  virtual ~SharedFile() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Opens an existing regular file for reading, shared with other readers only:
// a file that another program holds open for writing answers
// ErrHeldForWriting.
Result<std::unique_ptr<SharedFile>> openShared(const std::string& path);

Error removeFile(const std::string& path);
Error renameNoReplace(const std::string& from, const std::string& to);
Error copyNew(const std::string& from, const std::string& to);
Error setModTime(const std::string& path, SysTime t);

inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// dir + the system's separator + name (no second separator after a root).
std::string join(std::string_view dir, std::string_view name);
// The last element of a path, by the system's separators.
std::string_view baseName(std::string_view path);

}  // namespace tarnel::watch::detail
