// The file calls of the data module on UTF-8 paths, with one side per system:
// descriptors are the C runtime's (read, write and close are the same on
// both), always in binary mode. Calls answer like their POSIX namesakes: a
// descriptor or 0 on success, -1 with errno set on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::data::io {

struct Facts {
  bool regular = false;
  bool writable = false;  // anyone may write it (mode bits; not read-only on Windows)
  uint64_t dev = 0;       // the volume and the file's number on it: the same file
  uint64_t ino = 0;       // answers the same pair, a file put in its place another
  uint64_t links = 1;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // since the epoch
  uint32_t mode = 0;     // permission bits (07777); 0600 or 0400 on Windows
};

int stat(const std::string& path, Facts& out);
int openRead(const std::string& path);
// An existing file emptied for writing; a link at the path is refused.
int openOverwrite(const std::string& path);
// A file to read whose name is gone once it is closed, however the process
// ends (on POSIX, removed at once).
int openReadThenRemove(const std::string& path);
int64_t seek(int fd, int64_t offset);
int setMode(int fd, uint32_t mode);
int sync(int fd);
int remove(const std::string& path);
// Puts from in place of to, replacing to when it exists.
int replace(const char* from, const char* to);
// The path with every link resolved; nullopt with errno set on failure.
std::optional<std::string> realPath(const std::string& path);

}  // namespace tarnel::data::io
