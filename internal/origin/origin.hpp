// The download mark: a file the agent downloaded is marked as coming from the
// Internet, as a browser marks its downloads, so that the programs that open
// it treat it with the same care. Windows keeps the mark in the file's
// Zone.Identifier stream; other platforms in the user.xdg.origin.url
// extended attribute, which holds the address.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::origin {

// Marks the file as downloaded from address (which may be empty), replacing
// any earlier mark. The file itself is left as it is. Fails with "the file
// could not be marked as downloaded: ..." when the mark cannot be written
// (a file system without streams or attributes, a missing file).
Error Mark(const std::filesystem::path& file, std::string_view address);

// The Zone.Identifier text: "[ZoneTransfer]", "ZoneId=3" and, when address is
// not empty, "HostUrl=" and the address; each line ends with CR LF.
std::string zoneIdentifier(std::string_view address);

}  // namespace tarnel::origin
