// Paths of this computer's folder registry: one canonical form per folder, and
// a comparison that ignores letter case, since the registry's folders live on
// file systems that do (NTFS) and the Tarnel may write a path in any case.
#pragma once

#include <string>
#include <string_view>

namespace tarnel::config {

// The folder's path in one form: trimmed, made absolute against the current
// folder, its links resolved (and, on Windows, the drive letter and every name
// as the file system stores them) when the path exists, and cleaned lexically
// (one separator between names, no "." or "..", no trailing separator except
// after a root). Blank text gives the empty path. UTF-8 in and out.
std::string Canonical(std::string_view path);

// True when both paths have the same Canonical form without regard to letter
// case (simple Unicode case folding); false when either is blank.
bool SamePath(std::string_view a, std::string_view b);

}  // namespace tarnel::config
