// Files and folders: atomic replacement of a file, owner-only folders, reading
// whole files, and refusal of symbolic links where a caller asks for it.
// Errors read as Go's os errors ("open /a/b: no such file or directory") and
// answer Is(err, ErrNotExist) and the like through any wrapping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/log.hpp"

namespace tarnel::fsutil {

inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");
inline const Error ErrSymlink = NewError("is a symbolic link");
inline const Error ErrNotDirectory = NewError("not a directory");
inline const Error ErrTooLarge = NewError("file too large");
inline const Error ErrNotRegular = NewError("is not a regular file");

// The typed error of a failed file operation: Op ("open", "rename"...), Path
// and the system's error number (0 when the failure is our own, such as a link).
struct PathError : ErrorPayload {
  std::string Op;
  std::string Path;
  int Errno = 0;
  Error Kind;  // ErrNotExist, ErrSymlink... when one applies
  bool Is(const Error& target) const override;
};
// "op path: reason", typed as PathError.
Error MakePathError(std::string_view op, const std::filesystem::path& path, int errno_value);
Error MakePathError(std::string_view op, const std::filesystem::path& path, const Error& kind);
// The same of a path held as a UTF-8 text.
Error MakePathError(std::string_view op, const std::string& path, int errno_value);
Error MakePathError(std::string_view op, const std::string& path, const Error& kind);
Error MakePathError(std::string_view op, const char* path, int errno_value);
Error MakePathError(std::string_view op, const char* path, const Error& kind);
#ifdef _WIN32
// The errno value that stands for a Win32 error code, for MakePathError.
int ErrnoOfWin32(unsigned long code);
#endif

struct WriteOptions {
  uint32_t mode = 0600;
  // Fail with ErrSymlink when the target is a symbolic link, instead of
  // replacing the link by a file.
  bool refuse_symlink = false;
  // fsync of the file before the rename and of the folder after it.
  bool sync = true;
};

// Writes data to "<path>.tmp" in the same folder with the given mode, flushes
// it to the disk, renames it over path and flushes the folder, so that path
// holds either its old or its new content after a crash. The .tmp file is
// removed when any step fails.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& opt = {});

struct ReadOptions {
  bool refuse_symlink = false;
  uint64_t max_bytes = 0;  // 0: no limit; larger files fail with ErrTooLarge
  // Fail with ErrNotRegular on a device, FIFO, socket or folder, without
  // waiting on it (a FIFO with no writer would block the open for good).
  bool regular_only = false;
};
Result<std::string> ReadFile(const std::filesystem::path& path, const ReadOptions& opt = {});

// A new file opened for reading and writing, never one already there: a file,
// folder or link at path fails with ErrExist. The mode applies on POSIX
// (narrowed by the umask); on Windows the folder's access list decides. The
// descriptor is not inherited by child processes.
Result<Fd> CreateNew(const std::filesystem::path& path, uint32_t mode = 0600);
#ifndef _WIN32
// The same for a name inside an open folder, so that the folder cannot be
// swapped for another between the check and the open. shown is the path
// errors tell (name when empty).
Result<Fd> CreateNewAt(int dir, const std::string& name, uint32_t mode = 0600,
                       const std::filesystem::path& shown = {});
#endif

// prefix + 16 random hexadecimal digits + suffix.
std::string RandomName(std::string_view prefix, std::string_view suffix = "");

// The one loop for a new thing under a name nobody else holds: calls create
// with new random names until one is not taken. The name made; or create's
// first error other than ErrExist; or ErrExist when 16 names were all taken.
Result<std::string> CreateUniqueName(std::string_view prefix, std::string_view suffix,
                                     const std::function<Error(const std::string& name)>& create);

struct NewFile {
  Fd fd;
  std::filesystem::path path;
};
// A new file (CreateNew) named prefix + random + suffix in folder.
Result<NewFile> CreateUnique(const std::filesystem::path& folder, std::string_view prefix,
                             std::string_view suffix, uint32_t mode = 0600);
// A new folder named prefix + random in parent, that only its owner can open
// (0700 on POSIX).
Result<std::filesystem::path> MakeUniqueDir(const std::filesystem::path& parent, std::string_view prefix);

// Creates path and its missing parents; a new folder gets mode (0755 by default).
Error MkdirAll(const std::filesystem::path& path, uint32_t mode = 0755);
// Creates path (and missing parents, 0700) and makes sure path itself is
// 0700, tightening a folder that already exists. A symbolic link at path is
// refused.
Error MkdirOwnerOnly(const std::filesystem::path& path);

// ErrSymlink (as a PathError) when path is a symbolic link; no error when it
// is something else or does not exist.
Error RefuseSymlink(const std::filesystem::path& path);

bool Exists(const std::filesystem::path& path);
bool IsDir(const std::filesystem::path& path);
// The permission bits of path (no link followed), or an error.
Result<uint32_t> Mode(const std::filesystem::path& path);
Error Chmod(const std::filesystem::path& path, uint32_t mode);
// Removes a file or an empty folder; a missing path is no error.
Error RemoveIfExists(const std::filesystem::path& path);

// The one rule for a file of the program's own that can no longer be read
// (a cut write, random bytes): it is renamed "<path>.damaged-<UTC time>"
// (20060102T150405Z, no separator a Windows name may not hold; "-2", "-3"...
// after it when that name is taken) and kept for support, never overwritten.
// Returns the new path.
Result<std::filesystem::path> MoveDamagedAside(const std::filesystem::path& path);
// MoveDamagedAside, said at ERROR with what the file was (its name as the
// person knows it), where it went and why; the error when it could not be
// moved.
Error SetDamagedAside(const std::filesystem::path& path, const Error& why, const Logger& log,
                      std::string_view what);

// Paths as UTF-8 texts, the same on every system (on Windows a plain
// std::string would be read in the ANSI code page).
inline std::filesystem::path FromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string ToUtf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// dir + the system's separator + name (no second separator after a root).
std::string JoinPath(std::string_view dir, std::string_view name);
// The last element of a path, by the system's separators.
std::string_view BaseName(std::string_view path);

enum class EntryKind { Regular, Dir, Link, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  int64_t size = 0;
  SysTime mtime{};
};

// What is at a UTF-8 path, links not followed. A missing path answers
// ErrNotExist.
Result<EntryInfo> Lstat(const std::string& path);

}  // namespace tarnel::fsutil
