// The few file operations of the watcher and the finalisation that differ
// between systems; paths are UTF-8 texts. The facts of a file (fsutil::Lstat)
// and the path helpers are in base/fsutil.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace tarnel::watch::detail {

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
// openShared of a file inside root, reached from root's own handle where the
// system allows (openat on Linux, no link followed at any depth), and only
// when root is still the directory named by identity (DirIdentity's text;
// empty: any directory): a root replaced after the check is not followed.
// A root that is another directory answers ErrNotTheFolder.
inline const Error ErrNotTheFolder = NewError("the folder was replaced by another");
Result<std::unique_ptr<SharedFile>> openSharedIn(const std::string& root, const std::string& identity,
                                                 const std::string& path);

// Which directory a path names, its last name not followed: the device and
// inode (on Windows the volume serial and file ID). A link, or on Windows a
// junction or any other reparse point, answers ErrIsLink; anything but a
// directory answers ErrNotDir.
struct DirIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const DirIdentity&) const = default;
};
inline const Error ErrIsLink = NewError("the path is a link");
inline const Error ErrNotDir = NewError("the path is not a folder");
Result<DirIdentity> dirIdentity(const std::string& path);
std::string identityText(const DirIdentity& id);

Error removeFile(const std::string& path);
Error renameNoReplace(const std::string& from, const std::string& to);
Error copyNew(const std::string& from, const std::string& to);
Error setModTime(const std::string& path, SysTime t);

}  // namespace tarnel::watch::detail
