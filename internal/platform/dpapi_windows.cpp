/*
 * Implements Protect and Unprotect with the system's data protection calls. Both wrap their inputs
 * without copying, and take moves the system's output into a string.
 */
#include <windows.h>

#include <dpapi.h>

#include "internal/platform/dpapi.hpp"
#include "internal/platform/registry_windows.hpp"

namespace tarnel::platform::dpapi {

namespace {

DATA_BLOB blobOf(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  // DATA_BLOB has no const pointer, hence the cast; the viewed bytes must outlive the blob.
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

std::string take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system allocates the output with LocalAlloc and leaves it to the caller to free.
  LocalFree(out.pbData);
  return s;
}

}  // namespace

Result<std::string> Protect(const Binding& b, std::string_view data, std::string_view entropy) {
  DATA_BLOB in = blobOf(data), ent = blobOf(entropy), out{};
  DWORD flags = b.scope == Scope::Machine ? CRYPTPROTECT_LOCAL_MACHINE : 0;
  if (!CryptProtectData(&in, nullptr, &ent, nullptr, nullptr, flags, &out)) {
    return Fail(win32::LastError("CryptProtectData"));
  }
  return take(out);
}

// The binding is not needed: the blob itself records its scope.
Result<std::string> Unprotect(const Binding&, std::string_view blob, std::string_view entropy) {
  DATA_BLOB in = blobOf(blob), ent = blobOf(entropy), out{};
  if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, 0, &out)) {
    return Fail(win32::LastError("CryptUnprotectData"));
  }
  return take(out);
}

}  // namespace tarnel::platform::dpapi
