/*
 * Appends lines to a log file that is opened at the first write and set aside when the next line
 * would not fit. Write holds mu_ for the whole of its work and the Locked helpers count on that;
 * they must not take it again. A null f_ means closed, and the next Write then opens the file
 * anew. FileThenStderr passes each line through this and copies it to standard error.
 */
#include "internal/svc/logfile.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "internal/base/fsutil.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarnel::svc {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path path, Rotation r, const Clock* clock)
    : path_(std::move(path)), r_(r), clock_(clock ? clock : &SystemClock()) {}

RotatingFile::~RotatingFile() {
  Close();
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (f_) std::fclose(f_);
  // Cleared so that a second Close, such as the destructor's, does nothing.
  f_ = nullptr;
}

Error RotatingFile::LastError() const {
  std::lock_guard lock(mu_);
  return last_;
}

Error RotatingFile::openLocked() {
  if (Error e = fsutil::MkdirOwnerOnly(path_.parent_path())) return e;
#ifdef _WIN32
  // "N": not inherited by the programs this process starts.
  f_ = _wfopen(path_.c_str(), L"abN");
#else
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_CLOEXEC keeps the descriptor
  // from programs started later.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    f_ = ::fdopen(fd, "a");
    // The descriptor belongs to the stream only once fdopen succeeds.
    if (!f_) ::close(fd);
  }
#endif
  if (!f_) return fsutil::MakePathError("open", path_, errno);
  std::error_code ec;
  auto n = fs::file_size(path_, ec);
  // Counts what earlier runs left in the file, so the size limit holds across restarts.
  size_ = ec ? 0 : int64_t(n);
  return {};
}

Error RotatingFile::rotateLocked() {
  // Closed before the rename, since Windows does not rename a file held open this way.
  if (f_) std::fclose(f_);
  f_ = nullptr;
  SysTime now = clock_->Now();
  // Hyphens replace the colons, which Windows file names cannot hold. With the milliseconds,
  // 09:05:03 and 7 ms gives T09-05-03.007, padded so that names sort by time.
  std::string stamp = fmt::format("{:%Y-%m-%dT%H-%M-%S}", std::chrono::floor<std::chrono::seconds>(now));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  fs::path aside =
      path_.parent_path() / fsutil::FromUtf8(fsutil::ToUtf8(path_.stem()) + "-" + stamp +
                                             fmt::format(".{:03d}", ms) + fsutil::ToUtf8(path_.extension()));
  std::error_code ec;
  fs::rename(path_, aside, ec);
  if (ec) return Errorf("log: %s could not be rotated: %s", fsutil::ToUtf8(path_), ec.message());
  pruneLocked();
  return openLocked();
}

void RotatingFile::pruneLocked() {
  std::string prefix = fsutil::ToUtf8(path_.stem()) + "-";
  std::string ext = fsutil::ToUtf8(path_.extension());
  std::vector<fs::path> old;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(path_.parent_path(), ec)) {
    std::string n = fsutil::ToUtf8(e.path().filename());
    // The hyphen in the prefix keeps the live file out: agent.log does not begin with "agent-".
    if (n.size() > prefix.size() + ext.size() && n.starts_with(prefix) && n.ends_with(ext))
      old.push_back(e.path());
  }
  // The time in the name sorts as text.
  std::sort(old.begin(), old.end(), std::greater<>());
  SysTime now = clock_->Now();
  for (size_t i = 0; i < old.size(); ++i) {
    std::error_code tec;
    auto written = fs::last_write_time(old[i], tec);
    bool too_old = false;
    if (!tec) {
      auto sys = std::chrono::file_clock::to_sys(written);
      too_old = now - sys > r_.MaxAge;
    }
    // The list runs from newest to oldest, so with Backups at 3 the indexes 0 to 2 stay unless too
    // old. A file whose time cannot be read is judged by its place alone.
    if (int(i) >= r_.Backups || too_old) fs::remove(old[i], tec);
  }
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!f_) {
    if (Error e = openLocked()) {
      last_ = e;
      return;
    }
  }
  int64_t n = int64_t(line.size()) + 1;
  // With MaxBytes 5000000 and 4999990 bytes written, a line of 9 characters plus its newline still
  // fits and one of 10 rotates first. An empty file is not rotated, so a line longer than the
  // limit is written whole.
  if (size_ > 0 && size_ + n > r_.MaxBytes) {
    if (Error e = rotateLocked()) {
      last_ = e;
      if (!f_) return;
    }
  }
  bool ok = std::fwrite(line.data(), 1, line.size(), f_) == line.size() && std::fputc('\n', f_) != EOF &&
            std::fflush(f_) == 0;
  // A successful write clears the error of an earlier one.
  last_ = ok ? Error{} : fsutil::MakePathError("write", path_, errno);
  if (ok) size_ += n;
}

void FileThenStderr::Write(std::string_view line) {
  file_->Write(line);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace tarnel::svc
