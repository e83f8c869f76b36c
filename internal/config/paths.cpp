// Where the configuration lives and which Tarnel this program talks to.
#include <cstdlib>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/config/appdata.hpp"
#include "internal/config/config.hpp"

namespace tarnel::config {

namespace {

std::string env(const char* name) {
  return sysenv::Getenv(name);
}

}  // namespace

std::string_view BuiltInTarnel() {
  return TARNEL_DEFAULT_TARNEL;
}

std::string NormaliseTarnel(std::string_view address) {
  // Blanks go first, so that a slash in front of a trailing blank is reached too. Letter case is
  // kept.
  return std::string(strutil::TrimRight(strutil::TrimSpace(address), "/"));
}

std::string TarnelURL(std::string_view def) {
  std::string from_env = NormaliseTarnel(env("TARNEL_LOCAL_TARNEL"));
  // A variable holding only blanks or a slash normalises to nothing, and def is used.
  if (!from_env.empty()) return from_env;
  return std::string(strutil::TrimRight(def, "/"));
}

Pinned PinnedTarnel(std::string_view given, std::string_view def) {
  std::string effective = TarnelURL(def);
  std::string asked = NormaliseTarnel(given);
  if (!env("TARNEL_LOCAL_TARNEL").empty()) {
    // The variable lets a test or staging setup pair anywhere.
    if (!asked.empty()) return {asked, false};
    return {effective, false};
  }
  if (asked.empty()) return {effective, false};
  return {effective, !strutil::EqualFold(asked, effective)};
}

std::string AccountID(std::string_view tarnel, std::string_view tenant) {
  std::string t = NormaliseTarnel(tarnel);
  std::string_view s = strutil::TrimPrefix(t, "https://");
  s = strutil::TrimPrefix(s, "http://");
  std::string id(s);
  id += "|";
  id += tenant;
  return id;
}

Result<std::filesystem::path> Dir() {
  std::string own = env("TARNEL_LOCAL_CONFIG_DIR");
  // The variable names the folder itself; nothing is appended to it, unlike the local application
  // data folder below.
  if (!own.empty()) return fsutil::FromUtf8(own);
  std::optional<std::filesystem::path> base = localAppData();
  if (!base) return Fail(NewError("LOCALAPPDATA is not set"));
  return *base / "MORVIK Tarnel Local";
}

}  // namespace tarnel::config
