// The installers this process verified against a signed manifest, with the
// hash each had then. Internal to the update module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnel::update {

void rememberVerified(const std::filesystem::path& installer, const std::string& sha256);
std::optional<std::string> verifiedHash(const std::filesystem::path& installer);

}  // namespace tarnel::update
