// The operating system's store of credentials for the current account: the
// Windows Credential Manager (generic credentials persisted on the local
// machine), and on other platforms the Secret Service over D-Bus (libsecret;
// GNOME Keyring, KWallet). A credential is found by its target name; it also
// carries a user name and a blob of bytes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::platform::credstore {

// The store holds no credential of that target name.
inline const Error ErrNotFound = NewError("credstore: no such credential");

// The blob of the credential named target. ErrNotFound when there is none; an
// empty blob is a found, empty value.
Result<std::string> Read(const Context& ctx, std::string_view target);
// Creates or replaces the credential named target.
Error Write(const Context& ctx, std::string_view target, std::string_view user, std::string_view blob);
// Removes the credential named target; ErrNotFound when there is none.
Error Delete(const Context& ctx, std::string_view target);

}  // namespace tarnel::platform::credstore
