// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>

#include "internal/base/fsutil.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/acl.hpp"

namespace tarnel::platform {
namespace {

// A descriptor without a DACL is reported with this system error.
constexpr DWORD kNoDACL = 4312;

// The path as UTF-8 text; path::string() would use the ANSI code page.
std::string utf8(const std::filesystem::path& path) {
  return win32::Narrow(path.wstring());
}

Error linkRefusal(const std::filesystem::path& path) {
  return Errorf(
      "%w: %s is a link to somewhere else (a junction or a symbolic link), not a folder; nothing was "
      "changed. "
      "Delete it and try again",
      ErrUnsafeDirectory, utf8(path));
}

// Passes on only the message, so a caller that must choose by the code carries it beside the error
// in a Failure.
Error systemError(DWORD code) {
  return NewError(win32::SystemMessage(code));
}

// A failure with its system error code (0 when it is our own refusal).
struct Failure {
  DWORD code = 0;
  Error err;
  // Success is judged by the error and not by the code, because a refusal of our own has code 0
  // and is still a failure.
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Sole owner of a Win32 handle. A move leaves INVALID_HANDLE_VALUE in the source and copying is
// ruled out, so two objects do not close the same handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset() {
    // Win32 calls mark a missing handle either with null or with INVALID_HANDLE_VALUE, so neither
    // is closed.
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Memory the security functions allocated with LocalAlloc.
struct LocalMem {
  // The security functions store their result through this field's address; it stays null until
  // then, and null is not freed.
  void* p = nullptr;
  LocalMem() = default;
  LocalMem(const LocalMem&) = delete;
  LocalMem& operator=(const LocalMem&) = delete;
  ~LocalMem() {
    if (p) LocalFree(p);
  }
};

// Opens the folder itself, never what a reparse point leads to, and checks
// what was opened.
Failure openFolder(const std::filesystem::path& path, DWORD access, Handle& out) {
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT opens a link
  // itself, so that the attributes read below are those of the link and not of its target.
  HANDLE h =
      CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return {code, systemError(code)};
  }
  Handle handle(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    DWORD code = GetLastError();
    return {code, Errorf("%s could not be examined: %w", utf8(path), systemError(code))};
  }
  // Tested on the open handle, so a link that took the folder's place after protectDir looked at
  // the path is refused too. It comes before the folder test because a junction also has the
  // directory attribute and would pass that one.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return {0, linkRefusal(path)};
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {0, Errorf("%w: %s is not a folder; nothing was changed", ErrUnsafeDirectory, utf8(path))};
  }
  // The caller's handle is set only here, after every check; on the earlier returns the local one
  // closes itself.
  out = std::move(handle);
  return {};
}

// Sets the owner to the administrators and the DACL, protected, in one call.
Failure handOver(const std::filesystem::path& path, PSID admins, PACL dacl) {
  Handle h;
  // WRITE_OWNER is needed for the owner and WRITE_DAC for the DACL. An account may hold the second
  // right without the first, which is why protectDir has a later attempt that sets the DACL alone.
  if (Failure f = openFolder(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER, h)) return f;
  DWORD rc = SetSecurityInfo(
      h.get(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, admins,
      nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return {rc, systemError(rc)};
  return {};
}

// Enables the take-ownership privilege of the process token. Returns the step
// that gives the token its earlier state back, or nothing when enabling failed.
class TakeOwnership {
 public:
  TakeOwnership() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    token_ = Handle(token);
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege", &tp.Privileges[0].Luid)) {
      token_.reset();
      return;
    }
    DWORD size = sizeof(previous_);
    // AdjustTokenPrivileges reports success even when the account does not hold the privilege;
    // only the last error tells. One slot in previous_ is enough, as a single privilege is
    // changed.
    if (!AdjustTokenPrivileges(token_.get(), FALSE, &tp, sizeof(previous_), &previous_, &size) ||
        GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      token_.reset();
      return;
    }
    enabled_ = true;
  }
  TakeOwnership(const TakeOwnership&) = delete;
  TakeOwnership& operator=(const TakeOwnership&) = delete;
  ~TakeOwnership() {
    // previous_ lists only what was changed, so a privilege that was already enabled before stays
    // enabled.
    if (enabled_) AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
  }
  bool Enabled() const { return enabled_; }

 private:
  Handle token_;
  TOKEN_PRIVILEGES previous_{};
  bool enabled_ = false;
};

// The owner SID points into the descriptor that sd frees, so sd must live until both comparisons
// are done. An owner that cannot be read counts as not trusted.
bool ownerTrusted(HANDLE h) {
  PSID owner = nullptr;
  LocalMem sd;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p)) != ERROR_SUCCESS ||
      owner == nullptr) {
    return false;
  }
  return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

}  // namespace

Error protectDir(const std::filesystem::path& path, std::string_view sddl) {
  // Reports the attributes of a link and not of its target, so a link is refused before MkdirAll
  // creates anything. A missing path is no error, since MkdirAll makes it.
  DWORD attrs = GetFileAttributesW(path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Errorf("%s: %w", utf8(path), systemError(code));
    }
  } else if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return linkRefusal(path);
  }
  if (Error e = fsutil::MkdirAll(path, 0700)) return e;

  // dacl will point into this memory, so sd must stay alive until the last SetSecurityInfo below.
  LocalMem sd;
  std::wstring text = win32::Widen(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          text.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
    return Errorf("the permissions of %s could not be built: %w", utf8(path), systemError(GetLastError()));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(static_cast<PSECURITY_DESCRIPTOR>(sd.p), &present, &dacl, &defaulted)) {
    return Errorf("the permissions of %s could not be read: %w", utf8(path), systemError(GetLastError()));
  }
  // A text may convert well and still hold no DACL. Setting a null DACL would give everyone full
  // access, so it is refused here.
  if (!present || dacl == nullptr) {
    return Errorf("the permissions of %s could not be read: %w", utf8(path), systemError(kNoDACL));
  }
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(admins);
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) {
    return systemError(GetLastError());
  }

  Failure hand = handOver(path, admins, dacl);
  // The privilege is tried only after a plain attempt was denied, and it lasts only to the end of
  // this block. If it cannot be enabled, the first failure stays in hand for the decisions below.
  if (hand && hand.code == ERROR_ACCESS_DENIED) {
    TakeOwnership privilege;
    if (privilege.Enabled()) hand = handOver(path, admins, dacl);
  }
  if (hand && Is(hand.err, ErrUnsafeDirectory)) return hand.err;

  Handle h;
  // Asks for less than handOver did, leaving out WRITE_OWNER, so it can succeed where the handover
  // was denied. It also runs after a handover that worked.
  if (Failure f = openFolder(path, READ_CONTROL | WRITE_DAC, h)) {
    if (Is(f.err, ErrUnsafeDirectory)) return f.err;
    return Errorf("%s could not be opened to set its permissions (run it as administrator): %w", utf8(path),
                  f.err);
  }
  // The owner is read through the same handle that the DACL is set on below, so the folder checked
  // is the folder changed.
  bool trusted = ownerTrusted(h.get());
  if (!hand) return {};
  // An owner can as a rule rewrite the DACL of what it owns, so a new DACL would not hold against
  // a foreign owner.
  if (!trusted) {
    Error refusal = Errorf(
        "%w: %s could not be handed to the administrators, and it belongs to an account that is neither the "
        "system nor the administrators, so it is not adopted and nothing was changed. Delete it and try "
        "again",
        ErrUnsafeDirectory, utf8(path));
    return Errorf("%w (handing it over: %v)", refusal, hand.err);
  }
  // Reached when the handover failed but the owner is already the system or the administrators;
  // the owner is left alone and only the protected DACL is set.
  DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    return Errorf("the permissions of %s could not be set (run it as administrator): %w", utf8(path),
                  systemError(rc));
  }
  return {};
}

}  // namespace tarnel::platform
