// Writing the Tarnel's output files into local folders: the content goes into
// a temporary file beside the target and takes the final name only when it is
// complete, and a numbered name is claimed exclusively, so that neither a
// watcher of the folder nor a concurrent write ever sees or replaces a file
// that is not its own.
#pragma once

#include <filesystem>
#include <istream>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::print {

inline const Error ErrEmptyFileName = NewError("empty file name");
// ".." and names Windows would not keep as files: ":" (a stream of another
// file), control characters, device names (CON, NUL, COM1… with any
// extension) and trailing dots or blanks.
inline const Error ErrRefusedFileName = NewError("file name not allowed");
inline const Error ErrNoFreeName = NewError("no free numbered name");

// Nil when name may be a file's name in a folder (an output file, a spool
// file's extension); else ErrRefusedFileName, wrapped with the name.
Error CheckFileName(std::string_view name);

// Writes content into folder under the last path element of name. on_exists
// says what to do when that name is taken: "skip" (nothing written, an empty
// path and no error), "overwrite", anything else a free numbered name. The
// result is the path written.
Result<std::filesystem::path> WriteOutput(const std::filesystem::path& folder, std::string_view name,
                                          std::string_view on_exists, std::istream& content);

// The first of "stem (2).ext" … "stem (9999).ext" in folder under which
// nothing exists; empty when all are taken.
std::filesystem::path nextFree(const std::filesystem::path& folder, std::string_view name);

namespace detail {

// A new file, created exclusively (0600), written and closed.
class NewFile {
 public:
  static Result<NewFile> Create(const std::filesystem::path& path);
  NewFile(NewFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();
  Error Write(std::string_view data);
  Error Close();

 private:
  explicit NewFile(intptr_t h) : handle_(h) {}
  intptr_t handle_ = -1;
};

// Renames from onto to; without replace, ErrExist (fsutil) when to is taken,
// decided by the file system in the same step.
Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

}  // namespace detail

}  // namespace tarnel::print
