/*
 * Resolves links through std::filesystem::canonical, which needs the whole path to exist; an error
 * it reports becomes an empty result.
 */
#include <system_error>

#include "internal/config/registry_links.hpp"

namespace tarnel::config::detail {

std::optional<std::filesystem::path> resolveLinks(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace tarnel::config::detail
