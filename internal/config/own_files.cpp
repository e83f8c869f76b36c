#include "internal/config/own_files.hpp"

#include <string>

#include "internal/base/json.hpp"

namespace tarnel::config::detail {

bool Damaged(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  return !v || !v->is_object();
}

Error SetDamagedAside(const std::filesystem::path& path, const Error& why, const Logger& log,
                      std::string_view what) {
  Result<std::filesystem::path> moved = fsutil::MoveDamagedAside(path);
  if (!moved) return Errorf("%w; it could not be moved aside: %s", why, moved.error().Text());
  log.Error(std::string(what) + " was damaged: it was moved aside and a new one is made",
            {{"path", fsutil::ToUtf8(path)}, {"moved_to", fsutil::ToUtf8(*moved)}, {"error", why}});
  return {};
}

}  // namespace tarnel::config::detail
