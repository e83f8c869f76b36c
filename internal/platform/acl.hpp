// Protection of the folders a service keeps its configuration, secrets and
// status in: only the system and the administrators may change what is in
// them. Windows gives the folder to the Administrators group with a protected
// DACL built from an SDDL text; elsewhere the folder must belong to root (or
// to the account this program runs as) and gets the mode the text stands for.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::platform {

// Wrapped by every refusal that concerns the folder itself (a link or
// junction in its place, something that is not a folder, an owner that is
// neither the system nor the administrators). The folder's owner and
// permissions are then left as they were.
inline const Error ErrUnsafeDirectory = NewError("unsafe directory");

// Full control for the system and the administrators, nothing for anyone else.
inline constexpr std::string_view kServiceDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same, with reading for every user (the service status folder).
inline constexpr std::string_view kStatusDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";

// Creates the folder (with its missing parents) when it is missing, refuses a
// link in its place, and gives it exactly the permissions of the SDDL text,
// protected from inheritance.
Error protectDir(const std::filesystem::path& path, std::string_view sddl);

namespace detail {
// The POSIX mode an SDDL text stands for: 0700, with read and search for
// everyone when the text lets the users (BU), the authenticated users (AU)
// or everyone (WD) read. Fails on a text that is not a DACL of allow entries.
Result<unsigned> modeOfSDDL(std::string_view sddl);
}  // namespace detail

}  // namespace tarnel::platform
