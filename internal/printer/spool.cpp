// Spooling: a document goes from the request body into a file of its own,
// unchanged, with only its first bytes held to tell its format.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "internal/base/fsutil.hpp"
#include "internal/printer/server_impl.hpp"

namespace tarnel::printer {

namespace {

constexpr size_t kSniffBytes = 16;
constexpr size_t kCopyBuffer = 256 << 10;

Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fsutil::MakePathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

std::string Sniff(std::string_view b) {
  if (b.starts_with("%PDF")) return "application/pdf";
  if (b.starts_with("RaS2")) return "image/pwg-raster";
  if (b.starts_with("UNIRAST")) return "image/urf";
  if (b.starts_with("%!PS")) return "application/postscript";
  if (b.starts_with("\x1b"
                    "E") ||
      b.starts_with("\x1b%"))
    return "application/vnd.hp-pcl";
  if (!b.empty()) return "unknown";
  return "empty";
}

std::string SpoolExtension(std::string_view sniffed, std::string_view declared) {
  if (sniffed == "application/pdf") return ".pdf";
  if (sniffed == "image/pwg-raster") return ".pwg";
  if (sniffed == "image/urf") return ".urf";
  if (sniffed == "application/postscript") return ".ps";
  return declared == "application/pdf" ? ".pdf" : ".bin";
}

Error Server::Impl::spool(Job& job, web::BodyReader& body) {
  char head[kSniffBytes];
  size_t got = 0;
  while (got < kSniffBytes) {
    Result<size_t> n = body.Read(head + got, kSniffBytes - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  const std::string_view first(head, got);
  const std::string earlier = job.Path;
  job.Sniffed = Sniff(first);
  job.Path = fsutil::ToUtf8(fsutil::FromUtf8(spool_dir) /
                            fsutil::FromUtf8(fmt::format("job-{:03d}-{}{}", job.ID, job.Queue,
                                                         SpoolExtension(job.Sniffed, job.Format))));

  // A job still waiting for its document may have an empty file from an
  // earlier Send-Document: that one holds nothing and gives way.
  if (!earlier.empty() && job.State == kJobPending && job.Bytes == 0) {
    std::error_code ec;
    if (std::filesystem::file_size(fsutil::FromUtf8(earlier), ec) == 0 && !ec)
      std::filesystem::remove(fsutil::FromUtf8(earlier), ec);
  }

  // Never over an existing file: it may be a document still waiting.
  Result<Fd> file = fsutil::CreateNew(fsutil::FromUtf8(job.Path), 0644);
  if (!file) return file.error();
  const int fd = file->get();

  int64_t written = 0;
  Error err = writeAll(fd, head, got, job.Path);
  if (!err) written += static_cast<int64_t>(got);
  if (!err && got == kSniffBytes) {
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
      Result<size_t> n = body.Read(buf.get(), kCopyBuffer);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      if (written + static_cast<int64_t>(*n) > max_document) {
        err = ErrDocumentTooLarge;
        break;
      }
      if ((err = writeAll(fd, buf.get(), *n, job.Path))) break;
      written += static_cast<int64_t>(*n);
    }
  }
  if (!err && written > max_document) err = ErrDocumentTooLarge;
  if (err) {
    file->Close();
    // What was written is no whole document and must not be printed later.
    std::error_code ec;
    std::filesystem::remove(fsutil::FromUtf8(job.Path), ec);
    return err;
  }

  job.Bytes = written;
  if (written > 0) job.State = kJobCompleted;
  {
    std::lock_guard lock(mu);
    jobs[job.ID] = job;
  }
  log("\u2714 job %d on %q: declared=%q sniffed=%q bytes=%d name=%q user=%q \u2192 %s",
      {job.ID, job.Queue, job.Format, job.Sniffed, job.Bytes, job.Name, job.User, job.Path});
  file->Close();
  return {};
}

}  // namespace tarnel::printer
