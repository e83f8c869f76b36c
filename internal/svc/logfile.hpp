// The service's log file: agent.log in its folder, rotated at a size, a few
// old files kept for a number of days, each record also copied to standard
// error (a service has no console; the copy's outcome does not matter).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"

namespace tarnel::svc {

struct Rotation {
  int64_t MaxBytes = 5 * 1000 * 1000;
  int Backups = 3;
  std::chrono::hours MaxAge{24 * 30};
};

// A file that is set aside as "<stem>-<UTC time>.log" once the next line
// would take it beyond MaxBytes; the oldest set-aside files beyond Backups,
// and those older than MaxAge, are removed.
class RotatingFile : public LogSink {
 public:
  RotatingFile(std::filesystem::path path, Rotation r = {}, const Clock* clock = nullptr);
  ~RotatingFile() override;
  void Write(std::string_view line) override;
  // The outcome of the last write.
  Error LastError() const;
  void Close();

 private:
  Error openLocked();
  Error rotateLocked();
  void pruneLocked();
  const std::filesystem::path path_;
  const Rotation r_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::FILE* f_ = nullptr;
  int64_t size_ = 0;
  Error last_;
};

// Each line first to the file, then to standard error.
class FileThenStderr : public LogSink {
 public:
  explicit FileThenStderr(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<RotatingFile> file_;
};

}  // namespace tarnel::svc
