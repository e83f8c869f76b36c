// Case-blind comparison of UTF-8 texts as the file system compares names:
// the system's ordinal comparison, ignoring case.
#include <windows.h>

#include <climits>

#include "internal/config/registry.hpp"

namespace tarnel::config {

namespace {

// The text in UTF-16, or nothing when it is not valid UTF-8.
bool toUtf16(std::string_view s, std::wstring& out) {
  if (s.empty()) return true;
  if (s.size() > static_cast<size_t>(INT_MAX)) return false;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(),
                             n) == n;
}

}  // namespace

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::wstring wa, wb;
  // Bytes that are not text match only themselves.
  if (!toUtf16(a, wa) || !toUtf16(b, wb)) return false;
  if (wa.size() > static_cast<size_t>(INT_MAX) || wb.size() > static_cast<size_t>(INT_MAX)) return false;
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace tarnel::config
