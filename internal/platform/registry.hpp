// The Windows registry: reading and writing text and number values of the
// current user's and the machine's hives. Other platforms have no registry:
// there every call fails with ErrNoRegistry, and callers that can do without
// (proxy settings, start with Windows, the URL scheme) go on without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::platform::registry {

inline const Error ErrNoRegistry = NewError("registry: this platform has no registry");
// The key or the value is not there.
inline const Error ErrNotExist = NewError("registry: no such key or value");

enum class Hive { CurrentUser, LocalMachine };

// Which view of the registry a 32-bit process reads; a 64-bit one always sees
// the 64-bit view.
enum class View { Native, Force64 };

// Key paths are written with backslashes ("Software\\Classes\\x"); an empty
// value name is the key's default value.

// A text value (REG_SZ or REG_EXPAND_SZ, not expanded). A value of another
// type is an error.
Result<std::string> ReadString(Hive hive, std::string_view key, std::string_view name,
                               View view = View::Native);
// A number value (REG_DWORD).
Result<uint32_t> ReadDword(Hive hive, std::string_view key, std::string_view name, View view = View::Native);
// Writes a value, creating the key and its missing parents.
Error WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view value);
Error WriteDword(Hive hive, std::string_view key, std::string_view name, uint32_t value);
// Removes a value; a value or key that is not there is no error.
Error DeleteValue(Hive hive, std::string_view key, std::string_view name);

}  // namespace tarnel::platform::registry
