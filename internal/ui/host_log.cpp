/*
 * Writes each log line to a size-limited file and then to standard error. A write that would pass
 * the limit first shifts the old files up by one number and opens a new one; one mutex covers the
 * size check, the rotation and the file write.
 */
#include "internal/ui/host_log.hpp"

#include <cstdio>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "internal/base/fsutil.hpp"

namespace tarnel::ui {

namespace {

class RotatingSink : public LogSink {
 public:
  RotatingSink(std::filesystem::path path, Rotation r) : path_(std::move(path)), r_(r) { open(); }
  ~RotatingSink() override { close(); }

  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      // The 1 is the newline. With a limit of 100 and 95 bytes written, a line of 4 still fits and
      // a line of 5 rotates. An empty file is never rotated, so a line longer than the limit goes
      // in whole.
      if (size_ + line.size() + 1 > r_.MaxBytes && size_ > 0) rotate();
      if (out_) {
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
        size_ += line.size() + 1;
      }
    }
    // A failure on standard error is no reason to lose the record in the file.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }

 private:
  std::filesystem::path old(int n) const {
    return fsutil::FromUtf8(fsutil::ToUtf8(path_) + "." + std::to_string(n));
  }

  // Owner-only, no link followed, and never inherited: the children this
  // process starts (and the web view's helpers) get no way to write it.
  void open() {
#ifdef _WIN32
    out_ = _wfopen(path_.c_str(), L"abN");
#else
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      out_ = ::fdopen(fd, "a");
      if (!out_) ::close(fd);
    }
#endif
    std::error_code ec;
    // The file is opened for appending, so the count starts from what an earlier run left.
    size_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    if (ec) size_ = 0;
  }

  void close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }

  void rotate() {
    close();
    std::error_code ec;
    std::filesystem::remove(old(r_.Keep), ec);
    // Highest number first, so no rename lands on a file still to be moved: with Keep 3, .3 is
    // removed, .2 becomes .3 and .1 becomes .2. Gaps only set ec.
    for (int n = r_.Keep - 1; n >= 1; --n) std::filesystem::rename(old(n), old(n + 1), ec);
    std::filesystem::rename(path_, old(1), ec);
    auto now = std::filesystem::file_time_type::clock::now();
    for (int n = 1; n <= r_.Keep; ++n) {
      auto t = std::filesystem::last_write_time(old(n), ec);
      if (!ec && now - t > r_.MaxAge) std::filesystem::remove(old(n), ec);
    }
    open();
  }

  std::mutex mu_;
  std::filesystem::path path_;
  Rotation r_;
  std::FILE* out_ = nullptr;
  uintmax_t size_ = 0;
};

}  // namespace

std::shared_ptr<LogSink> RotatingFileThenStderr(const std::filesystem::path& path, Rotation r) {
  return std::make_shared<RotatingSink>(path, r);
}

}  // namespace tarnel::ui
