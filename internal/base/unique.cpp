/*
 * Makes files and folders under random names that did not exist before. CreateUniqueName draws a
 * name and hands it to a callback that tries to create it, and draws again while the callback
 * reports ErrExist. Creation itself is the test for a free name, so there is no gap between a
 * check and its use.
 */
#include <fmt/format.h>

#include <random>
#include <system_error>

#include "internal/base/fsutil.hpp"

namespace tarnel::fsutil {

std::string RandomName(std::string_view prefix, std::string_view suffix) {
  // Drawn from the system's source each time: names in a shared folder must
  // not follow from one another.
  std::random_device rd;
  // Two 32-bit draws fill the 64 bits that are printed as 16 hex digits.
  uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return fmt::format("{}{:016x}{}", prefix, r, suffix);
}

Result<std::string> CreateUniqueName(std::string_view prefix, std::string_view suffix,
                                     const std::function<Error(const std::string& name)>& create) {
  constexpr int kNames = 16;
  Error last;
  for (int i = 0; i < kNames; ++i) {
    std::string name = RandomName(prefix, suffix);
    last = create(name);
    if (!last) return name;
    // A new name helps against a clash alone; another error, such as a missing folder, would come
    // back each time.
    if (!Is(last, ErrExist)) return Fail(last);
  }
  return Fail(last);
}

Result<NewFile> CreateUnique(const std::filesystem::path& folder, std::string_view prefix,
                             std::string_view suffix, uint32_t mode) {
  NewFile out;
  Result<std::string> name = CreateUniqueName(prefix, suffix, [&](const std::string& n) {
    Result<Fd> f = CreateNew(folder / FromUtf8(n), mode);
    if (!f) return f.error();
    out.fd = std::move(*f);
    return Error{};
  });
  if (!name) return Fail(name.error());
  out.path = folder / FromUtf8(*name);
  return out;
}

Result<std::filesystem::path> MakeUniqueDir(const std::filesystem::path& parent, std::string_view prefix) {
  std::filesystem::path made;
  Result<std::string> name = CreateUniqueName(prefix, "", [&](const std::string& n) {
    std::filesystem::path dir = parent / FromUtf8(n);
    std::error_code ec;
    if (!std::filesystem::create_directory(dir, ec)) {
      // No error at all when a folder was there already.
      if (!ec || ec == std::errc::file_exists) return MakePathError("mkdir", dir, ErrExist);
      return Errorf("mkdir %s: %s", ToUtf8(dir), ec.message());
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) {
      // The message is built before remove_all, which overwrites ec.
      Error e = Errorf("chmod %s: %s", ToUtf8(dir), ec.message());
      std::filesystem::remove_all(dir, ec);
      return e;
    }
    // Set on success alone, so made holds the folder whose name was accepted.
    made = dir;
    return Error{};
  });
  if (!name) return Fail(name.error());
  return made;
}

}  // namespace tarnel::fsutil
