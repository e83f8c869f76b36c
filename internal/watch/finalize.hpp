// What happens to a watched folder's original once the Tarnel has taken it:
// moved into "Enviados/YYYY-MM", deleted, or set aside in "No enviados"
// when rejected; and the purge of sent originals past the folder's keep days.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::watch {

inline constexpr std::string_view kSentFolder = "Enviados";
inline constexpr std::string_view kRejectedFolder = "No enviados";
// Why an original is left where it is when its folder is no longer the one
// registered.
inline constexpr std::string_view kReplacedFolder =
    "la carpeta fue sustituida por otra: el original no se toca";

// The file operations of finalisation. Tests replace one to make it fail.
struct FileSystem {
  // Deletes a file (never a folder); a missing file answers fsutil::ErrNotExist.
  std::function<Error(const std::string& path)> Remove;
  // Renames a file, never replacing anything at the target.
  std::function<Error(const std::string& from, const std::string& to)> Rename;
  // Copies a file to a target created new with permissions 0644, never
  // replacing anything; a failed copy leaves no target behind.
  std::function<Error(const std::string& from, const std::string& to)> Copy;
  // Creates a folder and its missing parents with permissions 0755.
  std::function<Error(const std::string& dir)> MakeDirs;
  // Sets the file's modification time.
  std::function<Error(const std::string& path, SysTime t)> SetModTime;
  // The wait after the n-th failed attempt is n times this.
  Duration RetryStep = std::chrono::milliseconds(250);
};

// The real file system of this computer.
FileSystem RealFileSystem();

struct Finalized {
  // Where the original now lies: empty when it was deleted or had gone; the
  // original path when finalisation failed.
  std::string Path{};
  Error Err{};
};

// Moves, deletes or sets aside the original at path, finalised at the time
// (nothing is done, with kReplacedFolder, when the folder at folder.Path is
// no longer the directory of folder.Identity),
// when (whose local year and month name the "Enviados" subfolder). A moved
// original takes that time as its modification time, so that its keep days
// count from the sending. The waits between attempts end early when the
// context does.
Finalized Finalize(const Context& ctx, const std::string& path, bool rejected, SysTime when,
                   const Folder& folder, const FileSystem& fs = RealFileSystem());

// Deletes the files in "Enviados" (at any depth) whose modification time is
// not after now minus the keep days, then the emptied folders directly inside
// it; returns how many files went. Links are neither followed nor deleted.
// Failures are skipped.
int64_t PurgeSent(SysTime now, const Folder& folder, const FileSystem& fs = RealFileSystem());

// The longest file name, in bytes, that every file system of this program's
// makes (NAME_MAX; 255 UTF-16 units on NTFS are never fewer bytes of UTF-8).
inline constexpr size_t kMaxNameBytes = 255;

// The path itself when nothing exists there, else the first free
// "stem (n).ext" for n from 2 to 9999, the stem shortened as needed for the
// name to stay within kMaxNameBytes; the path itself when all are taken.
std::string unusedName(const std::string& path);

// One file moved: six renames with growing waits, then a copy and the
// deletion of the original.
Error move(const Context& ctx, const std::string& from, const std::string& to, const FileSystem& fs);

}  // namespace tarnel::watch
