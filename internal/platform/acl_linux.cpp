#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/platform/acl.hpp"

namespace tarnel::platform {
namespace {

Error linkRefusal(const std::filesystem::path& path) {
  return Errorf(
      "%w: %s is a link to somewhere else (a junction or a symbolic link), not a folder; nothing was "
      "changed. "
      "Delete it and try again",
      ErrUnsafeDirectory, path.string());
}

Error notAFolder(const std::filesystem::path& path) {
  return Errorf("%w: %s is not a folder; nothing was changed", ErrUnsafeDirectory, path.string());
}

}  // namespace

Error protectDir(const std::filesystem::path& path, std::string_view sddl) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return linkRefusal(path);
    if (!S_ISDIR(st.st_mode)) return notAFolder(path);
  } else if (errno != ENOENT) {
    return fsutil::MakePathError("lstat", path, errno);
  }
  if (Error e = fsutil::MkdirAll(path, 0700)) return e;

  Result<unsigned> mode = detail::modeOfSDDL(sddl);
  if (!mode) return Errorf("the permissions of %s could not be built: %w", path.string(), mode.error());

  // Every change goes through this handle, opened without following a link
  // and checked after opening, so a link put in place meanwhile is refused.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ELOOP) return linkRefusal(path);
    if (err == ENOTDIR) return notAFolder(path);
    return Errorf("%s could not be opened to set its permissions (run it as administrator): %w",
                  path.string(), fsutil::MakePathError("open", path, err));
  }
  if (::fstat(fd.get(), &st) != 0) {
    return Errorf("%s could not be examined: %w", path.string(), fsutil::MakePathError("fstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return notAFolder(path);

  // The system's own account stands for the administrators here; the account
  // this program runs as may own it too (a test, a run without root).
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    Error handing =
        Errorf("it belongs to uid %d, and only its owner may change it", static_cast<int64_t>(st.st_uid));
    Error refusal = Errorf(
        "%w: %s could not be handed to the administrators, and it belongs to an account that is neither the "
        "system nor the administrators, so it is not adopted and nothing was changed. Delete it and try "
        "again",
        ErrUnsafeDirectory, path.string());
    return Errorf("%w (handing it over: %v)", refusal, handing);
  }
  if (::fchmod(fd.get(), *mode) != 0) {
    return Errorf("the permissions of %s could not be set (run it as administrator): %w", path.string(),
                  fsutil::MakePathError("chmod", path, errno));
  }
  return {};
}

}  // namespace tarnel::platform
