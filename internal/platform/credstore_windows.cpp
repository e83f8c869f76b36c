/*
 * Maps the three calls onto generic credentials, with target and user name widened and the blob
 * passed as raw bytes. Read and Delete turn ERROR_NOT_FOUND into ErrNotFound, so callers can tell
 * absence from other failures.
 */
#include <windows.h>

#include <wincred.h>

#include "internal/platform/credstore.hpp"
#include "internal/platform/registry_windows.hpp"

namespace tarnel::platform::credstore {

// The Credential Manager answers at once; the context is only checked first.

Result<std::string> Read(const Context& ctx, std::string_view target) {
  if (Error e = ctx.Err()) return Fail(e);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(detail::widen(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return Fail(ErrNotFound);
    return Fail(win32::ErrorOf("CredReadW", code));
  }
  // Copied by size, since a blob may hold NULs and has no terminator, and before CredFree releases
  // the memory it lies in.
  std::string out(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  CredFree(cred);
  return out;
}

Error Write(const Context& ctx, std::string_view target, std::string_view user, std::string_view blob) {
  if (Error e = ctx.Err()) return e;
  // These strings must outlive CredWriteW, because cred only points into them.
  std::wstring t = detail::widen(target), u = detail::widen(user);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = t.data();
  cred.UserName = u.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  // The field is not const, but CredWriteW only reads the blob.
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) return win32::LastError("CredWriteW");
  return {};
}

Error Delete(const Context& ctx, std::string_view target) {
  if (Error e = ctx.Err()) return e;
  if (!CredDeleteW(detail::widen(target).c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return ErrNotFound;
    return win32::ErrorOf("CredDeleteW", code);
  }
  return {};
}

}  // namespace tarnel::platform::credstore
