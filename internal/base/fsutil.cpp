/*
 * Turns system failures into typed path errors that can be tested by kind, and moves damaged files
 * aside under a free name. The MakePathError overloads end in one of two builders, one for an
 * errno value and one for a given kind; string paths pass through FromUtf8 first. SetDamagedAside
 * renames through MoveDamagedAside, then either logs the move or returns the original error with
 * the reason the move failed.
 */
#include "internal/base/fsutil.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/base/clock.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::fsutil {

namespace {

Error kindOf(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return ErrNotExist;
    case EEXIST:
      return ErrExist;
    case EACCES:
    case EPERM:
      return ErrPermission;
    case ENOTDIR:
      return ErrNotDirectory;
    case ELOOP:
      return ErrSymlink;
    default:
      // No sentinel fits, so Kind stays empty and the text and Errno carry the reason.
      return {};
  }
}

// The system's text in Go's style: "no such file or directory".
std::string reasonText(int errno_value) {
  std::string s = std::generic_category().message(errno_value);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool PathError::Is(const Error& target) const {
  // Without the first check, an error of no known kind would match an empty target.
  return Kind && target == Kind;
}

Error MakePathError(std::string_view op, const std::filesystem::path& path, int errno_value) {
  PathError p;
  p.Op = std::string(op);
  p.Path = ToUtf8(path);
  p.Errno = errno_value;
  p.Kind = kindOf(errno_value);
  std::string text = p.Op + " " + p.Path + ": " + reasonText(errno_value);
  return TypedError(std::move(text), std::move(p));
}

Error MakePathError(std::string_view op, const std::filesystem::path& path, const Error& kind) {
  PathError p;
  p.Op = std::string(op);
  p.Path = ToUtf8(path);
  p.Kind = kind;
  std::string text = p.Op + " " + p.Path + ": " + kind.Text();
  return TypedError(std::move(text), std::move(p));
}

Error MakePathError(std::string_view op, const std::string& path, int errno_value) {
  return MakePathError(op, FromUtf8(path), errno_value);
}

Error MakePathError(std::string_view op, const std::string& path, const Error& kind) {
  return MakePathError(op, FromUtf8(path), kind);
}

Error MakePathError(std::string_view op, const char* path, int errno_value) {
  return MakePathError(op, FromUtf8(path), errno_value);
}

Error MakePathError(std::string_view op, const char* path, const Error& kind) {
  return MakePathError(op, FromUtf8(path), kind);
}

// The error_code overload does not throw; a path that cannot be examined counts as not existing.
bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool IsDir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

Result<std::filesystem::path> MoveDamagedAside(const std::filesystem::path& path) {
  std::string stamp = timeutil::FormatRFC3339(Now());
  // Colons are not allowed in Windows file names; 10:20:30 becomes 102030.
  std::erase_if(stamp, [](char c) { return c == ':' || c == '-'; });
  std::filesystem::path base = path;
  base += ".damaged-" + stamp;
  std::filesystem::path aside = base;
  // Each try starts again from base, so the suffixes run "-2", "-3" and do not pile up.
  for (int n = 2; Exists(aside); ++n) {
    aside = base;
    aside += "-" + std::to_string(n);
  }
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return Fail(MakePathError("move aside", path, ec.value()));
  return aside;
}

Error SetDamagedAside(const std::filesystem::path& path, const Error& why, const Logger& log,
                      std::string_view what) {
  Result<std::filesystem::path> moved = MoveDamagedAside(path);
  // %w keeps why as the cause, so callers can still test for it; the rename failure is added as
  // text only.
  if (!moved) return Errorf("%w; it could not be moved aside: %s", why, moved.error().Text());
  log.Error(std::string(what) + " was damaged: it was moved aside and a new one is made",
            {{"path", ToUtf8(path)}, {"moved_to", ToUtf8(*moved)}, {"error", why}});
  return {};
}

}  // namespace tarnel::fsutil
