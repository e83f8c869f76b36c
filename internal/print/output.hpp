// Writing the Tarnel's output files into local folders: the content goes into
// a temporary file beside the target and takes the final name only when it is
// complete, and a numbered name is claimed exclusively, so that neither a
// watcher of the folder nor a concurrent write ever sees or replaces a file
// that is not its own.
#pragma once

#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace tarnel::print {

inline const Error ErrEmptyFileName = NewError("empty file name");
// ".." and names Windows would not keep as files: ":" (a stream of another
// file), control characters, device names (CON, NUL, COM1… with any
// extension) and trailing dots or blanks.
inline const Error ErrRefusedFileName = NewError("file name not allowed");
inline const Error ErrNoFreeName = NewError("no free numbered name");
// The folder at the registered path is not the directory registered there (a
// link or a junction put in its place, another folder), or is a link itself:
// nothing is written through it.
inline const Error ErrReplacedFolder =
    NewError("la carpeta de salida fue sustituida por otra: no se escribe en ella");

// Nil when name may be a file's name in a folder (an output file, a spool
// file's extension); else ErrRefusedFileName, wrapped with the name.
Error CheckFileName(std::string_view name);

// Which directory folder names, its last name not followed: "device:inode"
// (on Windows "volume serial:file ID"), the same text the watched folders
// keep. A link (on Windows any reparse point) is ErrReplacedFolder.
Result<std::string> OutputFolderIdentity(const std::filesystem::path& folder);

// Writes content into folder under the last path element of name. on_exists
// says what to do when that name is taken: "skip" (nothing written, an empty
// path and no error), "overwrite", anything else a free numbered name. The
// result is the path written. The folder is opened once, its last name not
// followed, and everything is written through that handle; with identity
// set, a folder that is not that directory is ErrReplacedFolder. A missing
// folder is made first, unless an identity says which one it must be. The
// folder's identity as opened goes to *opened when given.
Result<std::filesystem::path> WriteOutput(const std::filesystem::path& folder, std::string_view name,
                                          std::string_view on_exists, std::istream& content,
                                          std::string_view identity = {}, std::string* opened = nullptr);

// The first of "stem (2).ext" … "stem (9999).ext" in folder under which
// nothing exists; empty when all are taken.
std::filesystem::path nextFree(const std::filesystem::path& folder, std::string_view name);

namespace detail {

// A new file, created exclusively (0600), written and closed.
class NewFile {
 public:
  NewFile(NewFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();
  Error Write(std::string_view data);
  // The mode the finished file keeps (0644); nothing on Windows.
  Error MakeReadable();
  Error Close();

 private:
  friend class OutputDir;
  explicit NewFile(intptr_t h) : handle_(h) {}
  intptr_t handle_ = -1;
};

// An output folder held open while it is written into: on Linux every name
// is opened relative to its descriptor; on Windows the handle keeps the
// folder from being renamed or removed meanwhile.
class OutputDir {
 public:
  // ErrReplacedFolder for a link; fsutil's errors otherwise.
  static Result<OutputDir> Open(const std::filesystem::path& folder);
  OutputDir(OutputDir&& o) noexcept
      : folder_(std::move(o.folder_)),
        identity_(std::move(o.identity_)),
        handle_(std::exchange(o.handle_, -1)) {}
  OutputDir& operator=(OutputDir&&) = delete;
  ~OutputDir();

  const std::string& Identity() const { return identity_; }
  std::filesystem::path PathOf(const std::string& name) const;
  // Something (anything, a link too) has that name in the folder.
  bool Taken(const std::string& name) const;
  Result<NewFile> Create(const std::string& name) const;
  // Without replace, fsutil::ErrExist when to is taken, decided by the file
  // system in the same step.
  Error Rename(const std::string& from, const std::string& to, bool replace) const;
  void Remove(const std::string& name) const;

 private:
  OutputDir(std::filesystem::path folder, std::string identity, intptr_t h)
      : folder_(std::move(folder)), identity_(std::move(identity)), handle_(h) {}
  std::filesystem::path folder_;
  std::string identity_;
  intptr_t handle_ = -1;
};

}  // namespace detail

}  // namespace tarnel::print
