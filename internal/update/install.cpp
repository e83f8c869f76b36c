// The window's install of a downloaded release: only an installer this
// process verified, and only while it is still the file that was verified.
#include <map>
#include <mutex>

#include "internal/base/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/update/installer.hpp"
#include "internal/update/update.hpp"
#include "internal/update/verified.hpp"

namespace tarnel::update {

namespace {

// Guards the map below, which lives in memory only: after a restart, download has to verify a file
// again before Install accepts it.
std::mutex verified_mu;
// Built on first use; callers must hold verified_mu while they use the reference.
std::map<std::string, std::string>& verifiedFiles() {
  static std::map<std::string, std::string> files;
  return files;
}

// Makes different spellings of one path meet: "updates/../updates/t.msi" and "updates/t.msi" give
// the same key. Symbolic links are not resolved.
std::string keyOf(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return fsutil::ToUtf8((ec ? p : abs).lexically_normal());
}

}  // namespace

// A later download to the same path replaces the earlier hash.
void rememberVerified(const std::filesystem::path& installer, const std::string& sha256) {
  std::lock_guard lock(verified_mu);
  verifiedFiles()[keyOf(installer)] = sha256;
}

std::optional<std::string> verifiedHash(const std::filesystem::path& installer) {
  std::lock_guard lock(verified_mu);
  auto it = verifiedFiles().find(keyOf(installer));
  if (it == verifiedFiles().end()) return std::nullopt;
  return it->second;
}

// Needs an earlier successful download in this process.
Error Install(const std::filesystem::path& installer) {
  std::optional<std::string> want = verifiedHash(installer);
  if (!want) {
    return Errorf("%s was not verified against a signed release manifest: refusing to install it",
                  fsutil::ToUtf8(installer));
  }
  // Hashed afresh from disk, because the file may have changed since download recorded it.
  Result<std::string> have = fileSHA256(Background(), installer);
  if (!have) return have.error();
  if (*have != *want)
    return Errorf("%s changed after it was verified: refusing to install it", fsutil::ToUtf8(installer));
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  return osInstall(installer, *exe);
}

}  // namespace tarnel::update
