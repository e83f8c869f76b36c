// Facts about the computer that only the operating system can tell: the
// machine GUID, the values the OS version text is made from, and the host
// name. On Windows they come from the registry and the system's own calls;
// elsewhere from the nearest equivalents (/etc/machine-id, os-release and
// uname).
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace tarnel::platform {

// The machine GUID as the system stores it, untrimmed, or empty when it cannot
// be read. Windows: the text value MachineGuid of
// HKLM\SOFTWARE\Microsoft\Cryptography in the 64-bit view. Elsewhere:
// /etc/machine-id, else /var/lib/dbus/machine-id.
std::string MachineGUID();

// What the OS version text is made of.
struct OSVersionValues {
  // The version record could be opened; without it the text is empty.
  bool Found = false;
  // The product's own name where the platform gives one ("Debian GNU/Linux");
  // empty on Windows, whose family (10 or 11) is told by the build number.
  std::string Name{};
  // Windows: DisplayVersion ("23H2"). Elsewhere: os-release's VERSION_ID ("12").
  std::string DisplayVersion{};
  // Windows: CurrentBuild ("22631"). Elsewhere: the kernel release.
  std::string Build{};
};

// Windows: the values DisplayVersion and CurrentBuild of
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (a value that cannot be
// read is empty). Elsewhere: NAME and VERSION_ID of /etc/os-release (else
// /usr/lib/os-release) and uname's release.
OSVersionValues ReadOSVersionValues();

// The host name the system reports, or the system's error.
Result<std::string> HostName();

}  // namespace tarnel::platform
