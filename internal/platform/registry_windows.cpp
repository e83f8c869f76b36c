/*
 * Reads, writes and deletes registry values through the wide-character Windows calls, taking and
 * giving UTF-8. Reads and writes open a Key first, which closes its handle on every return; a
 * delete needs no handle. Status codes pass through fromStatus, so that a missing key or value
 * comes out as ErrNotExist and callers can tell it from a real failure.
 */
#include "internal/platform/registry_windows.hpp"

#include "internal/platform/registry.hpp"

namespace tarnel::platform::registry {

namespace {

HKEY root(Hive h) {
  return h == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

REGSAM viewFlag(View v) {
  return v == View::Force64 ? KEY_WOW64_64KEY : 0;
}

// The registry calls return their error instead of setting the last error.
Error fromStatus(std::string_view call, LSTATUS rc) {
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ErrNotExist;
  return win32::ErrorOf(call, static_cast<DWORD>(rc));
}

// Owns one open handle. It cannot be copied, since two copies would close the same handle twice.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

Error openForRead(Hive hive, std::string_view path, View view, Key& key) {
  LSTATUS rc =
      RegOpenKeyExW(root(hive), detail::widen(path).c_str(), 0, KEY_QUERY_VALUE | viewFlag(view), &key.h);
  if (rc != ERROR_SUCCESS) {
    // The handle is cleared so that the destructor does not close one that was never opened.
    key.h = nullptr;
    return fromStatus("RegOpenKeyExW", rc);
  }
  return {};
}

// Opens the key or creates it with its parents, asking only for the right to set values.
Error openForWrite(Hive hive, std::string_view path, Key& key) {
  LSTATUS rc = RegCreateKeyExW(root(hive), detail::widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key.h, nullptr);
  if (rc != ERROR_SUCCESS) {
    key.h = nullptr;
    return fromStatus("RegCreateKeyExW", rc);
  }
  return {};
}

}  // namespace

Result<std::string> ReadString(Hive hive, std::string_view key, std::string_view name, View view) {
  Key k;
  if (Error e = openForRead(hive, key, view, k)) return Fail(e);
  std::wstring wname = detail::widen(name);
  DWORD type = 0;
  // Asks only whether the value is there. queryText reports its errors without fromStatus, so
  // without this call a missing value would not come back as ErrNotExist.
  LSTATUS rc = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(fromStatus("RegQueryValueExW", rc));
  Result<std::wstring> w = detail::queryText(k.h, wname.c_str());
  if (!w) return Fail(w.error());
  return detail::narrow(*w);
}

Result<uint32_t> ReadDword(Hive hive, std::string_view key, std::string_view name, View view) {
  Key k;
  if (Error e = openForRead(hive, key, view, k)) return Fail(e);
  // The size goes in as the room available, four bytes. Longer data, such as most texts, fails in
  // the call itself; the type check below catches other types that fit, such as a text of one
  // character.
  DWORD type = 0, value = 0, size = sizeof value;
  LSTATUS rc = RegQueryValueExW(k.h, detail::widen(name).c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(&value), &size);
  if (rc != ERROR_SUCCESS) return Fail(fromStatus("RegQueryValueExW", rc));
  if (type != REG_DWORD) return Fail(NewError("registry: the value is not a number"));
  return static_cast<uint32_t>(value);
}

Error WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
  Key k;
  if (Error e = openForWrite(hive, key, k)) return e;
  std::wstring w = detail::widen(value);
  // The size is in bytes and counts the final NUL: "default" has 7 characters, so 8 times 2 makes
  // 16.
  LSTATUS rc =
      RegSetValueExW(k.h, detail::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                     static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS ? Error() : fromStatus("RegSetValueExW", rc);
}

Error WriteDword(Hive hive, std::string_view key, std::string_view name, uint32_t value) {
  Key k;
  if (Error e = openForWrite(hive, key, k)) return e;
  DWORD v = value;
  LSTATUS rc = RegSetValueExW(k.h, detail::widen(name).c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&v), sizeof v);
  return rc == ERROR_SUCCESS ? Error() : fromStatus("RegSetValueExW", rc);
}

Error DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  LSTATUS rc = RegDeleteKeyValueW(root(hive), detail::widen(key).c_str(), detail::widen(name).c_str());
  // A value that is already gone counts as deleted, so callers can repeat a delete.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return {};
  return fromStatus("RegDeleteKeyValueW", rc);
}

}  // namespace tarnel::platform::registry
