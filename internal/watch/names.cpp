/*
 * Tells by name alone which files and folders the watcher passes over, and builds the reference
 * that ties a file's content to its path. File names are compared in lower case, whereas the two
 * Spanish folder names must match exactly.
 */
#include <array>

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::watch {

std::string ClientRef(std::string_view hash, std::string_view path) {
  return "folder:" + std::string(hash.substr(0, 16)) + ":" + crypto::Sha256Hex(path).substr(0, 12);
}

bool Ignored(std::string_view name) {
  if (name.starts_with(".") || name.starts_with("~$") || name.ends_with("~")) return true;
  std::string lower = strutil::ToLower(name);
  static constexpr std::array<std::string_view, 4> kNames = {".ds_store", "thumbs.db", "desktop.ini",
                                                             "folder.jpg"};
  for (auto n : kNames) {
    if (lower == n) return true;
  }
  size_t dot = lower.rfind('.');
  // The last extension decides: a.part.pdf is kept and a.pdf.part is ignored. A separator after
  // the last dot means the dot sits in a directory part, so there is no extension to test.
  if (dot == std::string::npos || lower.find_first_of("/\\", dot) != std::string::npos) return false;
  std::string_view ext = std::string_view(lower).substr(dot);
  static constexpr std::array<std::string_view, 8> kExts = {".ini",  ".lnk",     ".tmp",      ".part",
                                                            ".temp", ".partial", ".download", ".crdownload"};
  for (auto e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

bool IgnoredDir(std::string_view name) {
  return name == "Enviados" || name == "No enviados" || name.starts_with(".") ||
         strutil::EqualFold(name, "@eaDir");
}

}  // namespace tarnel::watch
