#include <sys/xattr.h>

#include <cerrno>

#include "internal/base/fsutil.hpp"
#include "internal/origin/origin.hpp"

namespace tarnel::origin {

namespace {
// The freedesktop.org attribute for where a file was downloaded from.
constexpr const char* kAttribute = "user.xdg.origin.url";
}  // namespace

Error Mark(const std::filesystem::path& file, std::string_view address) {
  if (::setxattr(file.c_str(), kAttribute, address.data(), address.size(), 0) != 0) {
    return Errorf("the file could not be marked as downloaded: %w",
                  fsutil::MakePathError("setxattr", file, errno));
  }
  return {};
}

}  // namespace tarnel::origin
