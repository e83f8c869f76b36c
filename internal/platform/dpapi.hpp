// Protection of small secrets at rest, after Windows DPAPI: Protect turns
// bytes into an opaque blob that only Unprotect, run by the same account (user
// scope) or on the same computer (machine scope), turns back. The optional
// entropy must be the same on both sides.
//
// Windows binds the blob to the account or the machine itself
// (CryptProtectData). Other platforms have no such service: there the blob is
// AES-256-GCM under a random key kept in a key file of its own, and holding
// that file is what binds a blob. The user scope's key file must be owned by
// the account and readable by it alone; the machine scope's must be owned by
// root with mode 0600, so that only root can protect or read machine secrets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::platform::dpapi {

enum class Scope { User, Machine };

struct Binding {
  Scope scope = Scope::User;
  // Where the key lives on platforms without DPAPI (made on first need);
  // Windows does not use it.
  std::filesystem::path KeyFile{};
};

// The blob of data; the system's error when it cannot protect.
Result<std::string> Protect(const Binding& b, std::string_view data, std::string_view entropy);
// The data of a blob; the system's error when it cannot read it (another
// account or computer, another entropy, a damaged blob).
Result<std::string> Unprotect(const Binding& b, std::string_view blob, std::string_view entropy);

}  // namespace tarnel::platform::dpapi
